#include "zarn/doctor/log/redaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "temp_dir.hpp"
#include "zarn/sdk/support/install_salt.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::doctor {
namespace redaction_test {  // its own names in the unity unit it shares
namespace {
namespace fs = std::filesystem;
using test::TempDir;

const std::string kSalt = "salt-of-the-tests";

// The token as the rule defines it, worked out here on its own.
std::string tok(std::string_view kind, std::string_view value, const std::string& salt = kSalt) {
  return fmt::format("<{}:{}>", kind,
                     sdk::telemetry::sha256_hex(salt + std::string(kind) + ":" + std::string(value)).substr(0, 6));
}

RedactionOptions options(bool hash) {
  RedactionOptions o;
  o.hash_identifiers = hash;
  o.salt = kSalt;
  o.login_names = {"alice", "root", "al"};
  o.host_name = "buildbox";
  o.home_dir = "/srv/data/bob/";
  return o;
}

struct Case {
  std::string input;
  bool hash;
  std::string expected;
};

std::vector<Case> cases() {
  return {
      {"password=hunter2 ok", false, "password=<password> ok"},
      {R"(Password: "hunter2" then)", false, R"(Password: "<password>" then)"},
      {R"({"password":"hunter2","passwd" = 'x1'})", false, R"({"password":"<password>","passwd" = '<password>'})"},
      {"Authorization: Bearer abcdefgh123", false, "Authorization: Bearer <bearer-token>"},
      {"BEARER\tabc.def", false, "BEARER\tabc.def"},  // seven characters
      {"bearer abcdefg and bearer abcdefgh", false, "bearer abcdefg and bearer <bearer-token>"},
      {"Bearer eyJhbGciOi.eyJzdWIi.sig-_x tail", false, "Bearer <jwt> tail"},
      {"x=eyJa.b.c", false, "x=<jwt>"},
      {"license: ABCD-1234, License_Key='k-9' licensekey=z", false,
       "license: <license>, License_Key='<license>' licensekey=<license>"},
      {"API_KEY=abc apikey: def api-key=\"ghi\"", false, "API_KEY=<api-key> apikey: <api-key> api-key=\"<api-key>\""},
      // Every key that holds token, password or secret anywhere.
      {"token=t1 access_token: t2 Refresh-Token=t3 mytoken=t4 auth_token=t5 x_token: t6 tokens=t7", false,
       "token=<token> access_token: <token> Refresh-Token=<token> mytoken=<token> auth_token=<token> x_token: <token> "
       "tokens=<token>"},
      {R"({"db_password":"p1","X-Api-Token":"t1","app_secret":"s1","passwords":"p2"})", false,
       R"({"db_password":"<password>","X-Api-Token":"<token>","app_secret":"<secret>","passwords":"<password>"})"},
      // Session, credential and ...key keys; camelCase and dashes; a quoted value goes whole, up to its quote, also
      // when the quotes are escaped; a value already replaced stays so.
      {R"(session_id=s1&sessionToken=s2 "passwordHash": "p q" aws_secret_access_key=k1 signingKey: k2)", false,
       R"(session_id=<session>&sessionToken=<token> "passwordHash": "<password>" aws_secret_access_key=<secret> )"
       R"(signingKey: <key>)"},
      {R"({"msg":"got {\"refresh-credential\": \"c 1\", \"Key\":\"k2\"}"} x-api-key=z)", false,
       R"({"msg":"got {\"refresh-credential\": \"<credentials>\", \"Key\":\"<key>\"}"} x-api-key=<api-key>)"},
      {"keyboard=us monkey=m key AKIA", false, "keyboard=us monkey=<key> key AKIA"},
      {R"({"m":"{\\"token\\":\\"t 1\\"}"})", false, R"({"m":"{\\"token\\":\\"<token>\\"}"})"},
      {"key AKIAABCDEFGHIJKLMNOP end, AKIAABCDEFGHIJKLMNOPQ", false, "key <aws-key> end, AKIAABCDEFGHIJKLMNOPQ"},
      {"user=alice 192.168.1.20 AA:BB:CC:DD:EE:FF", false, "user=alice 192.168.1.20 AA:BB:CC:DD:EE:FF"},
      {"user=alice 192.168.1.20", true, "user=" + tok("user", "alice") + " <ipv4>"},
      {"Username: \"carol\"", true, "Username: \"" + tok("user", "carol") + "\""},
      {"/home/carol/.config", true, "/home/" + tok("user", "carol") + "/.config"},
      {R"(C:\Users\carol\AppData and /Users/dave/x)", true,
       R"(C:\Users\)" + tok("user", "carol") + R"(\AppData and /Users/)" + tok("user", "dave") + "/x"},
      {"host=carol hostname: 'dave'", true,
       "host=" + tok("host", "carol") + " hostname: '" + tok("host", "dave") + "'"},
      {"ssid=HomeNet wifi_ssid: Cafe", true, "ssid=" + tok("ssid", "HomeNet") + " wifi_ssid: " + tok("ssid", "Cafe")},
      {"256.1.1.1 10.0.0.1 1.2.3.4.5", true, "256.1.1.1 <ipv4> <ipv4>.5"},
      {"aa:bb:cc:dd:ee:ff AA:BB:CC:DD:EE:FF aa-bb-cc-dd-ee-ff", true, "<mac> <mac> aa-bb-cc-dd-ee-ff"},
      // IPv6 in every written form, a prefix length kept as after IPv4; names with "::" are none.
      {"fe80::1234:5678 2001:db8::42, fd00::2/64 [fe80::fc:ff:fe00:1%eth0]:80 ::1 ::ffff:10.0.0.1 "
       "2001:0db8:0000:0000:0000:ff00:0042:8329 2001:db8::",
       true, "<ipv6> <ipv6>, <ipv6>/64 [<ipv6>]:80 <ipv6> <ipv6> <ipv6> <ipv6>"},
      {"zarn_client::message::actor std::abs a::b 12:30:45 fe80::1", false,
       "zarn_client::message::actor std::abs a::b 12:30:45 fe80::1"},
      {"zarn_client::message::actor std::abs 12:30:45", true, "zarn_client::message::actor std::abs 12:30:45"},
      // E-mail addresses, anywhere; a bare "@" or a name without a domain is none.
      {"mail Carol.Doe+x@mail.example.com, <dave@example.org>; at @home, root@localhost", true,
       "mail " + tok("email", "Carol.Doe+x@mail.example.com") + ", <" + tok("email", "dave@example.org") +
           ">; at @home, root@localhost"},
      {"mail carol@example.com", false, "mail carol@example.com"},
      // \d, \b and case folding follow Unicode.
      {"at ١٠.٠.٠.١ now", true, "at <ipv4> now"},
      {"PASSWORD=ünïcødé naïve token=été", false, "PASSWORD=<password> naïve token=<token>"},
      {"épassword=x", false, "épassword=<password>"},
      // The forms beyond the fixed rules.
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb", false, "a\n<private-key>\nb"},
      {"k: -----BEGIN PRIVATE KEY-----\nMIIE...", false, "k: <private-key>"},
      {"fetch https://bob:s3cr:et@example.com/x and ftp://anon@host", false,
       "fetch https://bob:<password>@example.com/x and ftp://anon@host"},
      {"Authorization: Basic dXNlcjpwYXNz\n\"authorization\": \"Token abc123\"", false,
       "Authorization: Basic <credentials>\n\"authorization\": \"Token <credentials>\""},
      {"Authorization: Digest username=\"bob\", response=\"f00\"\nnext", false,
       "Authorization: Digest <credentials>\nnext"},
      {"secret=s1 client_secret: s2 Secret-Key=s3 private_key=\"s4\" secretive=s5", false,
       "secret=<secret> client_secret: <secret> Secret-Key=<secret> private_key=\"<secret>\" secretive=<secret>"},
      // The options' names: whole words only, never "root" or shorter than three characters.
      {"alice ran; malice, root, al; BuildBox.local; /srv/data/bob/x /srv/data/bobby", true,
       tok("user", "alice") + " ran; malice, root, al; " + tok("host", "BuildBox") + ".local; ~/x /srv/data/bobby"},
      {"alice on buildbox at /srv/data/bob", false, "alice on buildbox at /srv/data/bob"},
  };
}

TEST(Redaction, TheRulesInOrder) {
  for (const Case& c : cases()) EXPECT_EQ(redact_text(c.input, options(c.hash)), c.expected) << c.input;
}

TEST(Redaction, TokensDependOnTheKindAndOnTheSaltOnly) {
  EXPECT_NE(tok("user", "carol"), tok("host", "carol"));
  const auto o = options(true);
  EXPECT_EQ(redact_text("user=carol", o), redact_text("user=carol", o));
  EXPECT_EQ(hash_identifier("box", kSalt), sdk::telemetry::sha256_hex(kSalt + "box"));
  EXPECT_EQ(redact_text("bad \xff byte password=x", false), "bad \xEF\xBF\xBD byte password=<password>");
}

TEST(Redaction, TokensAreStableWithOneSaltFileAndDifferWithAnother) {
  TempDir tmp;
  const std::string first = sdk::load_or_create_install_salt(tmp / "a" / "install_salt");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(sdk::load_or_create_install_salt(tmp / "a" / "install_salt"), first);
  const std::string text = test::read_file(tmp / "a" / "install_salt");
  EXPECT_THAT(text, testing::MatchesRegex("[0-9a-f]{64}\n"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a" / "install_salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::list_names(tmp / "a"), "install_salt");
  const std::string second = sdk::load_or_create_install_salt(tmp / "b" / "install_salt");
  EXPECT_NE(second, first);

  // Of several first users at once, every one ends up with the salt that was published first.
  std::vector<std::string> racers(8);
  {
    std::vector<std::jthread> threads;
    for (auto& r : racers)
      threads.emplace_back([&r, &tmp] { r = sdk::load_or_create_install_salt(tmp / "c" / "install_salt"); });
  }
  for (const auto& r : racers) EXPECT_EQ(r, racers[0]);
  EXPECT_EQ(test::list_names(tmp / "c"), "install_salt");

  auto with = [](std::string salt) {
    RedactionOptions o;
    o.hash_identifiers = true;
    o.salt = std::move(salt);
    return redact_text("user=carol", o);
  };
  EXPECT_EQ(with(first), "user=" + tok("user", "carol", first));
  EXPECT_EQ(with(sdk::load_or_create_install_salt(tmp / "a" / "install_salt")), with(first));
  EXPECT_NE(with(second), with(first));
}

std::string streamed(std::string_view text, const RedactionOptions& o, std::size_t block) {
  RedactionStream stream(o);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += block) EXPECT_TRUE(stream.feed(text.substr(i, block), out));
  EXPECT_TRUE(stream.finish(out));
  return out;
}

std::string random_text(std::mt19937& gen) {
  static const std::vector<std::string> pieces = {"password=",
                                                  "hunter2",
                                                  " ",
                                                  "\n",
                                                  "Bearer ",
                                                  "abcdefghij",
                                                  "eyJ",
                                                  "a.b",
                                                  ".",
                                                  "user=",
                                                  "alice",
                                                  "/home/",
                                                  "carol/",
                                                  "10.0.0.",
                                                  "1",
                                                  "255",
                                                  ":",
                                                  "aa:bb:cc:dd:ee:ff",
                                                  "é",
                                                  "ü",
                                                  "١",
                                                  "€",
                                                  "𝄞",
                                                  "token",
                                                  "=",
                                                  "\"",
                                                  "-----BEGIN EC PRIVATE KEY-----",
                                                  "-----END EC PRIVATE KEY-----",
                                                  "https://u:",
                                                  "p@",
                                                  "AKIA",
                                                  "ABCDEFGHIJKLMNOP",
                                                  "Authorization: ",
                                                  "Basic ",
                                                  "Digest ",
                                                  "secret",
                                                  "_key",
                                                  "host",
                                                  "ssid",
                                                  "buildbox",
                                                  "/srv/data/bob",
                                                  "session",
                                                  "Key",
                                                  "&",
                                                  "\\\"",
                                                  "fe80::",
                                                  "::1",
                                                  "/64",
                                                  ","};
  std::string out;
  const std::size_t n = gen() % 60;
  for (std::size_t i = 0; i < n; ++i) out += pieces[gen() % pieces.size()];
  return out;
}

TEST(Redaction, StreamedEqualsWholeTextForEveryBlockSize) {
  std::vector<std::string> texts;
  for (const Case& c : cases()) texts.push_back(c.input);
  std::mt19937 gen(7);
  for (int i = 0; i < 150; ++i) texts.push_back(random_text(gen));
  for (bool hash : {false, true}) {
    const auto o = options(hash);
    for (const std::string& text : texts) {
      const std::string whole = redact_text(text, o);
      for (std::size_t block = 1; block <= 64; ++block)
        ASSERT_EQ(streamed(text, o, block), whole) << "block " << block << " of: " << text;
    }
  }
}

TEST(Redaction, ASecretAcrossABlockEdgeIsRedacted) {
  const std::string text = "start password=hunter2-and-more end";
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    RedactionStream stream(options(false));
    std::string out;
    ASSERT_TRUE(stream.feed(text.substr(0, cut), out));
    ASSERT_TRUE(stream.feed(text.substr(cut), out));
    ASSERT_TRUE(stream.finish(out));
    EXPECT_EQ(out, "start password=<password> end") << cut;
  }
}

TEST(Redaction, ABadUtf8ByteFailsWhereverTheBlocksSplit) {
  for (std::string_view bad : {"ab\xC3(cd", "ab\xE2\x82", "\xff", "ok\xED\xA0\x80"}) {
    for (std::size_t block = 1; block <= 4; ++block) {
      RedactionStream stream(options(false));
      std::string out;
      bool ok = true;
      for (std::size_t i = 0; ok && i < bad.size(); i += block) ok = stream.feed(bad.substr(i, block), out).has_value();
      if (ok) ok = stream.finish(out).has_value();
      EXPECT_FALSE(ok) << block;
    }
  }
  // A character split across blocks is fine.
  EXPECT_EQ(streamed("é€𝄞", options(false), 1), "é€𝄞");
}

TEST(Redaction, AMatchLongerThanTheHeldTextIsDecidedOnWhatIsHeld) {
  // An unterminated key block runs on past the held text: what is held becomes the placeholder.
  const std::string body(RedactionStream::kMaxHeldMatch + 4096, 'A');
  const std::string text = "-----BEGIN PRIVATE KEY-----\n" + body;
  const std::string out = streamed(text, options(false), 64 * 1024);
  EXPECT_TRUE(out.starts_with("<private-key>"));
  EXPECT_LT(out.size(), 64u * 1024 + 64);
}

TEST(RedactFile, ReplacesTheDestinationOrLeavesItAsItWas) {
  TempDir tmp;
  test::write_file(tmp / "in.log", "password=hunter2\nuser=carol\n");
  test::write_file(tmp / "out" / "dest.log", "old");
  ASSERT_TRUE(redact_file(tmp / "in.log", tmp / "out" / "dest.log", options(true)));
  EXPECT_EQ(test::read_file(tmp / "out" / "dest.log"), "password=<password>\nuser=" + tok("user", "carol") + "\n");
  ASSERT_TRUE(redact_file(tmp / "in.log", tmp / "new" / "deeper" / "dest.log", options(false)));
  EXPECT_EQ(test::read_file(tmp / "new" / "deeper" / "dest.log"), "password=<password>\nuser=carol\n");

  test::write_file(tmp / "bad.log", std::string(100000, 'x') + "\xC3");
  auto bad = redact_file(tmp / "bad.log", tmp / "out" / "dest.log", options(false));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, testing::HasSubstr("valid UTF-8"));
  auto missing = redact_file(tmp / "missing.log", tmp / "out" / "dest.log", options(false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(test::read_file(tmp / "out" / "dest.log"), "password=<password>\nuser=" + tok("user", "carol") + "\n");
  EXPECT_EQ(test::list_names(tmp / "out"), "dest.log");
}

}  // namespace
}  // namespace redaction_test
}  // namespace zarn::doctor
