// `zarn get`, `zarn set` and `zarn resources` against the simulator, as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim_process.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace resource_commands_test {  // its own names in the unity unit it shares
namespace {

// Counts the SET frames in the simulator's receive log, whatever path they address. The log holds
// everything received so far, so tests take a count first and compare it after the command. An
// equal count shows that a refusal happened in the client before anything was sent.
std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  // The comparison yields a bool, which adds 0 or 1.
  for (const auto& f : s.log().received()) n += f.header.msg_type == client::msg::SET;
  return n;
}

TEST(ResourceCommands, SetThenGetInTheThreeModes) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  // Each run is a process of its own, so the later gets can't answer from memory left by this set.
  const Outcome set = home.run(at(*sim, {"set", "sim/counter", "300"}));
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  // The value is held as a varint, low seven bits first: 300 is 2 * 128 + 44, so the first byte is
  // 44 (0x2C) with the continuation bit 0x80, giving 0xAC, and the second is 2.
  EXPECT_EQ(sim->model().resource("sim/counter")->value, (std::vector<std::uint8_t>{0xAC, 0x02}));

  const std::pair<const char*, const char*> modes[] = {
      {"", "sim/counter = 300\n"},
      {"--json", "{\n  \"path\": \"sim/counter\",\n  \"value\": 300\n}\n"},
      {"--jsonl", "{\"path\":\"sim/counter\",\"value\":300}\n"},
  };
  for (const auto& [flag, expected] : modes) {
    std::vector<std::string> args{"get", "sim/counter"};
    // An empty flag stands for the default mode and must not be passed, as it would reach the
    // program as an empty argument. Mode flags go in front of the subcommand.
    if (*flag != '\0') args.insert(args.begin(), flag);
    const Outcome r = home.run(at(*sim, args));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << flag;
  }
}

TEST(ResourceCommands, AValueThatDoesNotParseIsRefusedBeforeAnySet) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const std::size_t before = sets_received(*sim);
  const Outcome r = home.run(at(*sim, {"set", "sim/counter", "abc"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: cannot encode value 'abc' for 'sim/counter': value does not match the "
                                "expected type: "))
      << r.err;
  // Looked for apart from the prefix, so the wording around the type name may change without
  // breaking the test.
  EXPECT_NE(r.err.find("u16"), std::string::npos) << "the schema type is named: " << r.err;
  EXPECT_EQ(sets_received(*sim), before) << "the frame log shows no SET";
}

TEST(ResourceCommands, ALimitBeyondTheFloatRangeIsNeverSentAsInfinity) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim::add_hand_diagnostics(sim->model()).has_value());
  ZarnHome home;
  // Builds a value for twenty joints: `first` for joint 0 and `rest` for the other nineteen.
  // limits("1e39", "1") gives {"joints":[1e39,1,...,1]}. The same helper makes both the input and
  // the expected output, so numbers are passed as text exactly as they should appear.
  const auto limits = [](std::string_view first, std::string_view rest) {
    std::string out = "{\"joints\":[" + std::string(first);
    for (int i = 1; i < 20; ++i) out += "," + std::string(rest);
    return out + "]}";
  };
  // Reads the limits back through a fresh command and returns its whole output, newline included.
  // It captures `sim` and `home` by reference, so it shows the state at the time of each call.
  const auto shown = [&] {
    const Outcome get = home.run(at(*sim, {"--jsonl", "get", "effort_limit"}));
    EXPECT_EQ(get.code, 0) << get.err;
    return get.out;
  };
  const std::string before = shown();
  EXPECT_EQ(before, "{\"path\":\"effort_limit\",\"value\":" + limits("1.5", "1.5") + "}\n");
  const std::size_t sets = sets_received(*sim);

  // 1e39 is finite as a double but above the largest f32, about 3.4e38, so plain narrowing would
  // turn it into infinity. Only joint 0 carries it, which is why the error has to name
  // `joints[0]`.
  const std::string refused = limits("1e39", "1");
  const Outcome r = home.run(at(*sim, {"set", "effort_limit", refused}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: cannot encode value '" + refused +
                                "' for 'effort_limit': value does not match the expected type: invalid value: "
                                "number `1e39` at `joints[0]`, expected f32 (a finite value from -3.4028235e+38 to "
                                "3.4028235e+38)\n"))
      << r.err;
  EXPECT_EQ(sets_received(*sim), sets) << "no SET reached the device";
  // The frame count shows that nothing was sent; this shows that the device's value is still the
  // one from before.
  EXPECT_EQ(shown(), before);

  // The same shape with numbers in range is accepted, so the refusal above was about the number
  // and not the structure. Whole numbers are taken for f32 fields and read back as 100.0 and 1.0.
  const Outcome written = home.run(at(*sim, {"set", "effort_limit", limits("100", "1")}));
  EXPECT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(shown(), "{\"path\":\"effort_limit\",\"value\":" + limits("100.0", "1.0") + "}\n");
}

// An integer beyond its field's width is refused as the float is: the field (when there is one) and the range.
TEST(ResourceCommands, AnIntegerBeyondItsWidthNamesTheFieldAndTheRange) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  // Taken once ahead of the loop, so the check after it covers every case together.
  const std::size_t sets = sets_received(*sim);
  // The first two cases lie just outside either end of u16 or beyond it: 70000 is over 65535 and
  // -1 is under 0. Their value is a bare number, so the error has no "at" part; the third is an
  // object, and the error names its field `hz`.
  const struct {
    std::string path, value, error;
  } cases[] = {
      {"sim/counter", "70000", "number `70000`, expected u16 (an integer from 0 to 65535)"},
      {"sim/counter", "-1", "number `-1`, expected u16 (an integer from 0 to 65535)"},
      {"rate/request", R"({"path":"sim/ticks","hz":70000})",
       "number `70000` at `hz`, expected u16 (an integer from 0 to 65535)"},
  };
  for (const auto& c : cases) {
    const Outcome r = home.run(at(*sim, {"set", c.path, c.value}));
    EXPECT_EQ(r.code, 1) << c.value;
    EXPECT_TRUE(r.err.starts_with("error: cannot encode value '" + c.value + "' for '" + c.path +
                                  "': value does not match the expected type: invalid value: " + c.error + "\n"))
        << r.err;
  }
  EXPECT_EQ(sets_received(*sim), sets) << "no SET reached the device";
}

TEST(ResourceCommands, ANegativeGainIsRefusedBeforeAnySet) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  // -0.5 is a valid f32, so it passes the type check that stops the cases above and is refused by
  // a separate rule on the gains, with a different message. One bad joint among twenty is enough
  // to refuse the whole value.
  std::string gains = "{\"joints\":[{\"kp\":2,\"kd\":-0.5}";
  for (int i = 1; i < 20; ++i) gains += ",{\"kp\":2,\"kd\":0.05}";
  gains += "]}";
  const std::size_t sets = sets_received(*sim);
  const Outcome r = home.run(at(*sim, {"set", "mit_params", gains}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: Invalid data: invalid parameter: MitParam fields (kp, kd) must be non-negative\n"))
      << r.err;
  EXPECT_EQ(sets_received(*sim), sets) << "the frame log shows no SET";
}

TEST(ResourceCommands, RefusalsExitOne) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome get = home.run(at(*sim, {"get", "no/such"}));
  EXPECT_EQ(get.code, 1);
  EXPECT_TRUE(get.err.starts_with("error: 'no/such' is not recognized; use `zarn resources` to list valid paths\n"))
      << get.err;
  // The path exists, as other tests read it, but it can't be set. In --jsonl mode the error on
  // stderr carries a quoted code that scripts can match.
  const Outcome set = home.run(at(*sim, {"--jsonl", "set", "handedness", "1"}));
  EXPECT_EQ(set.code, 1);
  EXPECT_NE(set.err.find("\"unsupported_operation\""), std::string::npos) << set.err;
}

// A serial that names no hand leaves the connection's telemetry context incomplete, which telemetry warns of;
// switched off, telemetry does nothing at all and says nothing.
TEST(ResourceCommands, TelemetrySwitchedOffSaysNothingAtConnect) {
  auto sim = start_sim(sim::DeviceType::Glove, "ZG1Q0001");
  ASSERT_TRUE(sim);
  ZarnHome home;
  // This run must come first and must warn: without it, the silence checked below would prove
  // nothing.
  const Outcome on = home.run(at(*sim, {"get", "handedness"}));
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_NE(on.err.find("Telemetry: "), std::string::npos) << "the context is incomplete: " << on.err;
  home.set_env("ZARN_TELEMETRY_DISABLE", "1");
  const Outcome off = home.run(at(*sim, {"get", "handedness"}));
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.err.find("Telemetry"), std::string::npos) << off.err;
}

// --address text that is no address is refused as one; a refused connection names where it went.
TEST(ResourceCommands, AnAddressIsCheckedAndNamed) {
  ZarnHome home;
  // Malformed address text exits with 2, while a connection that fails exits with 1. No simulator
  // is needed, since the text itself is refused.
  const Outcome typo = home.run({"get", "handedness", "--address", "notanaddr"});
  EXPECT_EQ(typo.code, 2) << typo.err;
  EXPECT_TRUE(typo.err.starts_with(
      "error: invalid address \"notanaddr\": expected IP:PORT or a serial device path such as /dev/ttyACM0\n"))
      << typo.err;
  EXPECT_EQ(typo.err.find("scan()"), std::string::npos) << typo.err;

  auto sim = start_sim(sim::DeviceType::Glove);
  ASSERT_TRUE(sim);
  // Copied before the reset, after which `sim` is null and can't be asked.
  const std::string address = sim->udp_address();
  sim.reset();  // nobody listens there any more
  // The command says what failed; the link's own records of it stay off the terminal, in every mode.
  for (const std::string mode : {"--human", "--json"}) {
    std::vector<std::string> args{"get", "handedness", "--address", address};
    // "--human" only labels the default mode here and is never passed on.
    if (mode != "--human") args.insert(args.begin(), mode);
    const Outcome refused = home.run(args);
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot connect to " + address + ": "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("zarn_client::message::actor"), std::string::npos) << mode << refused.err;
  }
}

TEST(ResourceCommands, AnSdkParameterOutlivesTheProcessThatSetIt) {
  auto sim = start_sim(sim::DeviceType::Glove);
  ASSERT_TRUE(sim);
  ZarnHome home;
  const Outcome set = home.run(at(*sim, {"set", "algorithms.tactile_binary.sensitivity", "0.5"}));
  EXPECT_EQ(set.code, 0) << set.err;
  // A second process reads the value back, so it must have been stored outside the one that set
  // it.
  const Outcome get = home.run(at(*sim, {"--jsonl", "get", "algorithms.tactile_binary.sensitivity"}));
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "{\"path\":\"algorithms.tactile_binary.sensitivity\",\"value\":0.5}\n");
  // A parameter that was never set is an error with exit code 1, not an empty value.
  const Outcome unset = home.run(at(*sim, {"get", "calibration.hand_model_path"}));
  EXPECT_EQ(unset.code, 1);
  EXPECT_TRUE(unset.err.starts_with("error: virtual parameter 'calibration.hand_model_path' currently has no value"))
      << unset.err;
}

TEST(ResourceCommands, AStoredValueOfTheWrongKindIsReportedWithTheReadersText) {
  auto sim = start_sim(sim::DeviceType::Glove, "ZG1A5501");
  ASSERT_TRUE(sim);
  ZarnHome home;
  // Opening an ofstream doesn't create missing directories, so they are made first.
  std::filesystem::create_directories(home.home() / ".zarn/sdk/params");
  // The file is named after the simulator's serial number, so the two must change together. The
  // temporary stream is destroyed at the end of this statement, which flushes and closes the file
  // before zarn reads it.
  std::ofstream(home.home() / ".zarn/sdk/params/ZG1A5501.toml") << "[algorithms.tactile_binary]\nsensitivity = \"abc\"\n";
  const std::vector<std::string> get{"get", "algorithms.tactile_binary.sensitivity"};
  const Outcome bad = home.run(at(*sim, get));
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("SdkParamStore type conversion failed for 'algorithms.tactile_binary.sensitivity': "
                         "invalid type: string \"abc\", expected f64\n"),
            std::string::npos)
      << bad.err;
  // Setting the parameter must work despite the unreadable value already stored, so a user can
  // recover without editing the file.
  const Outcome set = home.run(at(*sim, {"set", "algorithms.tactile_binary.sensitivity", "0.25"}));
  EXPECT_EQ(set.code, 0) << set.err;
  const Outcome good = home.run(at(*sim, get));
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "algorithms.tactile_binary.sensitivity = 0.25\n");
}

// The sections of the listing's golden file, by mode.
std::map<std::string, std::string> sections(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      // Drops the four characters of the marker: "=== json" starts the section "json".
      name = line.substr(4);
    } else {
      // getline strips the newline, so it is put back to match the program's output byte for byte.
      // Lines ahead of the first marker collect under an empty name.
      out[name] += line + "\n";
    }
  }
  return out;
}

TEST(ResourceCommands, ListingGoldensInTheThreeModes) {
  auto sim = start_sim(sim::DeviceType::Zh2, "ZH2K0100");
  ASSERT_TRUE(sim);
  ZarnHome home;
  // Fixes the locale, so the listing doesn't depend on the host's settings.
  home.set_env("LC_ALL", "C.UTF-8");
  auto golden = sections(read_file(std::string(ZARN_CLI_GOLDEN_DIR) + "/resources_zh2.txt"));
  for (auto [flag, name] : {std::pair{"", "human"}, std::pair{"--json", "json"}, std::pair{"--jsonl", "jsonl"}}) {
    std::vector<std::string> args{"resources"};
    if (*flag != '\0') args.insert(args.begin(), flag);
    const Outcome r = home.run(at(*sim, args));
    EXPECT_EQ(r.code, 0) << r.err;
    // operator[] gives an empty string for a section the golden file lacks, so a missing section
    // fails here against any output.
    EXPECT_EQ(r.out, golden[name]) << name;
  }
}

}  // namespace
}  // namespace resource_commands_test
}  // namespace zarn::e2e
