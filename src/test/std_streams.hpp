#pragma once
// Runs code with the process's standard input, output and error replaced: input from a text (then its end),
// output and error into files read back afterwards (files, not pipes, so that a chatty callee never blocks).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zarn::cli::test {

struct StdStreams {
  std::string out;
  std::string err;
};

inline std::string read_back(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

template <class F>
StdStreams with_std_streams(const std::string& input, F&& f) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(in && out && err);
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  ::dup2(fileno(in), 0);
  ::dup2(fileno(out), 1);
  ::dup2(fileno(err), 2);
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  std::fclose(in);
  return StdStreams{read_back(out), read_back(err)};
}

}  // namespace zarn::cli::test
