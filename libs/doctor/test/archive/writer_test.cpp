/*
 * Packs small directory trees into zip files and has outside tools, a Python script and unzip,
 * read them back, so the packer is not judged by its own code. The packing tests set up a
 * temporary tree, call write_zip_archive and compare the reader's lines with those of entry_line.
 * The failure tests put an old archive at the output path and check that it survives with nothing
 * beside it. The last tests drive sdk::ZipWriter on an open descriptor: begin_entry and
 * finish_entry for an entry, then finish, and only then close. The read hook, its byte budget and
 * the working directory are process-wide.
 */
#include "zarn/doctor/archive/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/file_io.hpp"
#include "temp_dir.hpp"
#include "zarn/sdk/support/zip_writer.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::doctor {
namespace writer_test {  // its own names in the unity unit it shares
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The command goes through a shell, so both paths are quoted. A failing script is recorded without
// ending the test, and the caller's comparison then shows what it printed instead.
std::string read_zip(const fs::path& archive) {
  auto r =
      test::run_command(fmt::format("python3 {} {}", test::shell_quote(ZARN_DOCTOR_TEST_DIR "/archive/read_zip.py"),
                                    test::shell_quote(archive.string())));
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// The time is the earliest a zip entry can hold and the same for all entries, so a line depends on
// name and content alone. The caller must pass utf8 for a name beyond ASCII; it is not worked out
// from the name.
std::string entry_line(std::string_view name, std::string_view content, bool utf8 = false) {
  return fmt::format("{} 1980-01-01 00:00:00 8 0 - {} {}\n", name, utf8 ? "utf8" : "ascii",
                     sdk::telemetry::sha256_hex(content));
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes in each run.
// About one byte in seven may take any value and the others are a, b or c, which leaves data that
// compresses, but not to almost nothing.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return out;
}

TEST(ZipArchive, PacksRegularFilesInComponentOrderAsOutsideReadersSeeThem) {
  TempDir tmp;
  const fs::path in = tmp / "in";
  const std::string big = random_bytes(300 * 1024, 1);  // several copy chunks
  write_file(in / "a.txt", "top\n");
  write_file(in / "a" / "b.txt", "nested\n");
  write_file(in / "empty", "");
  write_file(in / "logs" / "big.bin", big);
  write_file(in / "naïve.txt", "utf8 name");
  // Neither link may be followed: were linked-dir entered, b.txt would turn up again as
  // linked-dir/b.txt.
  fs::create_symlink(in / "a.txt", in / "link.txt");
  fs::create_directory_symlink(in / "a", in / "linked-dir");
  // Directories without files leave no entry. The fifo made next has no writer, so a plain open
  // for reading would block; it has to be passed over by its type.
  fs::create_directories(in / "only-dirs" / "deeper");
  ::mkfifo((in / "fifo").c_str(), 0600);

  // The directory "out" does not exist yet, so this call also shows that missing parents of the
  // output are created.
  auto first = write_zip_archive(in, tmp / "out" / "one.zip");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, tmp / "out" / "one.zip");
  EXPECT_EQ(first->file_count, 5u);
  EXPECT_EQ(first->size_bytes, fs::file_size(tmp / "out" / "one.zip"));
  // Order goes by path component: "a" sorts before "a.txt", so a/b.txt comes first. Compared as
  // whole strings a.txt would lead, since '.' (0x2E) is below '/' (0x2F).
  EXPECT_EQ(read_zip(first->path), entry_line("a/b.txt", "nested\n") + entry_line("a.txt", "top\n") +
                                       entry_line("empty", "") + entry_line("logs/big.bin", big) +
                                       entry_line("naïve.txt", "utf8 name", true));
  auto unzip = test::run_command("unzip -t " + test::shell_quote(first->path.string()));
  EXPECT_EQ(unzip.status, 0) << unzip.out;
  // The archive is the sole name left, so no temporary file stays behind after a success either.
  EXPECT_EQ(test::list_names(tmp / "out"), "one.zip");
  // Masked to the permission bits, the mode must be exactly 0600: nobody but the owner may read
  // the bundle.
  EXPECT_EQ(fs::status(first->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Nothing depends on the moment of packing.
  ::utimensat(AT_FDCWD, (in / "a.txt").c_str(), nullptr, 0);
  // Equal bytes show that neither the refreshed modification time of a.txt nor the output's own
  // path gets into the archive.
  auto second = write_zip_archive(in, tmp / "two.zip");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(test::read_file(tmp / "two.zip"), test::read_file(tmp / "out" / "one.zip"));
}

TEST(ZipArchive, AnEmptyInputGivesAValidEmptyArchive) {
  TempDir tmp;
  // A tree that holds only directories counts as empty, since directories get no entries.
  fs::create_directories(tmp / "in" / "sub");
  auto r = write_zip_archive(tmp / "in", tmp / "empty.zip");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file_count, 0u);
  EXPECT_EQ(r->size_bytes, 22u);  // the end record alone
  EXPECT_EQ(read_zip(tmp / "empty.zip"), "");
}

TEST(ZipArchive, RefusesAnOutputInsideTheInputBeforeWritingAnything) {
  TempDir tmp;
  write_file(tmp / "in" / "a.txt", "a");
  // The alias reaches the input under another name, so comparing the paths as spelled would let it
  // through.
  fs::create_directory_symlink(tmp / "in", tmp / "alias");
  // The four cases are a direct child, a child of directories that do not exist yet, a path
  // through the link, and one with a "." component.
  for (const fs::path& out : {tmp / "in" / "x.zip", tmp / "in" / "new" / "deeper" / "x.zip", tmp / "alias" / "x.zip",
                              tmp / "in" / "." / "x.zip"}) {
    auto r = write_zip_archive(tmp / "in", out);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "zip output must not be inside the input directory");
  }
  // A sibling whose name merely starts with the input's is outside it.
  auto sibling = write_zip_archive(tmp / "in", tmp / "in2" / "x.zip");
  EXPECT_TRUE(sibling) << sibling.error().message;
  // "new" is there because the parents of the second output are created before the place is
  // checked.
  EXPECT_EQ(test::list_names(tmp / "in"), "a.txt new");  // the refused run's parents only, no archive
  EXPECT_EQ(test::list_names(tmp / "in" / "new" / "deeper"), "");
}

TEST(ZipArchive, AnInputThatIsNotADirectoryIsNotFound) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // A plain file and a missing path give the same kind and message, so a caller cannot tell the
  // two apart by the error.
  for (const fs::path& in : {tmp / "file", tmp / "missing"}) {
    auto r = write_zip_archive(in, tmp / "x.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "zip input must be a directory");
  }
  EXPECT_FALSE(fs::exists(tmp / "x.zip"));
}

// Reads of the packed files fail once this many bytes have been read.
std::size_t g_read_budget = 0;
// Takes the place of ::read. It shortens a request to what is left of the budget, and once nothing
// is left fails with EIO. The zero case is handled first because a request for zero bytes would
// return 0, which a caller takes for the end of the file.
ssize_t failing_read(int fd, void* buf, std::size_t n) {
  if (g_read_budget == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = ::read(fd, buf, std::min(n, g_read_budget));
  if (got > 0) g_read_budget -= static_cast<std::size_t>(got);
  return got;
}

TEST(ZipArchive, AReadFailureMidwayLeavesTheExistingOutputAndNoTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "in" / "a.txt", "first");
  write_file(tmp / "in" / "b.txt", random_bytes(200 * 1024, 2));
  write_file(tmp / "out" / "bundle.zip", "the previous archive");
  // a.txt uses 5 of the 102,400 bytes, so 102,395 of the 204,800 bytes of b.txt are read before
  // the error.
  g_read_budget = 100 * 1024;  // into the second file
  // The hook is global. It is put back right after the call, before an ASSERT can leave the test,
  // or later tests would read through it too.
  detail::copy_read = failing_read;
  auto r = write_zip_archive(tmp / "in", tmp / "out" / "bundle.zip");
  detail::copy_read = ::read;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, testing::HasSubstr("failed to read"));
  EXPECT_THAT(r.error().message, testing::HasSubstr("Input/output error"));
  EXPECT_EQ(test::read_file(tmp / "out" / "bundle.zip"), "the previous archive");
  EXPECT_EQ(test::list_names(tmp / "out"), "bundle.zip");
}

// A stop asked for amid the second file (a Ctrl+C): the write ends Interrupted, the output as it was, no
// temporary file left.
TEST(ZipArchive, AStopMidwayLeavesTheExistingOutputAndNoTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "in" / "a.txt", "first");
  write_file(tmp / "in" / "b.txt", random_bytes(200 * 1024, 3));
  write_file(tmp / "out" / "bundle.zip", "the previous archive");
  int asked = 0;
  // The callback says no three times and yes on the fourth call. The level is spelled out only to
  // reach the parameter after it.
  auto r = write_zip_archive(tmp / "in", tmp / "out" / "bundle.zip", kZipCompressionLevel, [&] { return ++asked > 3; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "interrupted");
  EXPECT_EQ(asked, 4) << "asked before each slice, and stopped at the first yes";
  EXPECT_EQ(test::read_file(tmp / "out" / "bundle.zip"), "the previous archive");
  EXPECT_EQ(test::list_names(tmp / "out"), "bundle.zip");
}

TEST(ZipArchive, AnOutputWithoutADirectoryPartGoesToTheCurrentDirectory) {
  TempDir tmp;
  write_file(tmp / "in" / "a.txt", "a");
  // The working directory belongs to the whole process, so it is restored before the first ASSERT
  // can return.
  const fs::path before = fs::current_path();
  fs::create_directory(tmp / "cwd");
  fs::current_path(tmp / "cwd");
  auto r = write_zip_archive(tmp / "in", "bundle.zip");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().message;
  // The result carries the path as it was given, relative and not resolved.
  EXPECT_EQ(r->path, "bundle.zip");
  EXPECT_EQ(read_zip(tmp / "cwd" / "bundle.zip"), entry_line("a.txt", "a"));
}

TEST(ZipArchive, ListsRegularFilesOnlySortedByComponent) {
  TempDir tmp;
  write_file(tmp / "a.txt", "");
  write_file(tmp / "a" / "b.txt", "");
  write_file(tmp / "a-b", "");
  fs::create_symlink("a.txt", tmp / "l");
  auto files = list_files_recursive(tmp.path());
  ASSERT_TRUE(files);
  // By component the first names are "a", "a-b" and "a.txt", with '-' (0x2D) below '.' (0x2E).
  // Whole strings would give a-b, a.txt, a/b.txt instead. The paths include the root passed in.
  EXPECT_EQ(*files, (std::vector<fs::path>{tmp / "a" / "b.txt", tmp / "a-b", tmp / "a.txt"}));
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(list_files_recursive(tmp / "missing"));
}

TEST(ZipWriter, RefusesUnsafeAndRepeatedNamesWithNothingWritten) {
  TempDir tmp;
  const int fd = ::open((tmp / "names.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  sdk::ZipWriter zip(fd);
  // The backslash is stored as a slash. That makes "dir/file.txt" and "./dir/file.txt" in the list
  // below repeats of this entry, although neither is spelled like it.
  ASSERT_TRUE(zip.begin_entry("dir\\file.txt", 6));
  ASSERT_TRUE(zip.finish_entry());
  const auto written = fs::file_size(tmp / "names.zip");
  // The name with a NUL needs its explicit length 3: built from the literal alone the view would
  // end at the NUL and be "a", a valid name.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "../x", "/etc/x", "a/../../x", "C:/x", "c:x", "a//b", "", "a/", ".", "\\etc\\x", std::string_view("a\0b", 3),
           "dir/file.txt", "./dir/file.txt"}) {
    auto r = zip.begin_entry(name, 6);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, sdk::ZipErrorKind::InvalidName) << name;
    EXPECT_EQ(fs::file_size(tmp / "names.zip"), written) << name;
  }
  EXPECT_EQ(sdk::ZipWriter::entry_name("./a/./b").value(), "a/b");
  // A refused name does not spoil the writer: it can still be finished, and the archive holds just
  // the one accepted entry.
  ASSERT_TRUE(zip.finish());
  ::close(fd);
  EXPECT_EQ(read_zip(tmp / "names.zip"), entry_line("dir/file.txt", ""));
}

// 65,535 entries would need the large-file form: the last one is refused and the archive stays readable.
TEST(ZipWriter, RefusesTheEntryThatWouldNeedTheLargeFileForm) {
  TempDir tmp;
  const int fd = ::open((tmp / "many.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  sdk::ZipWriter zip(fd);
  // The end record counts entries in 16 bits, and 0xFFFF (65,535) there marks the large-file form,
  // so 65,534 is the highest count the plain form can state.
  for (int i = 0; i < 65534; ++i) {
    ASSERT_TRUE(zip.begin_entry(fmt::format("{}", i), 0)) << i;
    ASSERT_TRUE(zip.finish_entry());
  }
  auto refused = zip.begin_entry("one-too-many", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sdk::ZipErrorKind::TooLarge);
  ASSERT_TRUE(zip.finish());
  ::close(fd);
  auto count = test::run_command(fmt::format(
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.namelist()), z.testzip())' {}",
      test::shell_quote((tmp / "many.zip").string())));
  // testzip gives the name of the first damaged entry, so None means that the checksums of all
  // entries match.
  EXPECT_EQ(count.out, "65534 None\n");
}

}  // namespace
}  // namespace writer_test
}  // namespace zarn::doctor
