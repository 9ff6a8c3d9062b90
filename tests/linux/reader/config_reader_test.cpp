// The config writer's output read the way RustDesk reads RustDesk2.toml: the
// reader program rebuilds RustDesk's settings struct and parses with the toml
// crate RustDesk uses. Any parse error there makes RustDesk drop every setting,
// the help desk's server included, so each case checks that the file is read
// and that every value in it is the one intended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_config.h"
#include "settings.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

struct Reading {
  bool read = false;
  std::string output;  // the values, one a line, or the reader's complaint
};

class ConfigReaderTest : public ::testing::Test {
 protected:
  ConfigReaderTest() {
    dir = fs::temp_directory_path() / ("zq-reader-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~ConfigReaderTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Runs the reader: "read" prints the values, "pretty" stores the file again
  // as RustDesk does after loading it.
  Reading run(const std::string& mode, const std::string& text) {
    write(dir / "in.toml", text);
    std::string command = std::string(ZQ_RUSTDESK_READER) + " " + mode + " " +
                          (dir / "in.toml").string() + " >" + (dir / "out").string() + " 2>&1";
    int status = std::system(command.c_str());
    return {status == 0, slurp(dir / "out")};
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The reader prints a string as Rust's debug form: in double quotes, with
// backslash escapes; the settings hold none of the escaped characters.
std::string option(const std::string& name, std::string_view value) {
  return "options.\"" + name + "\" = \"" + std::string(value) + "\"";
}

const std::vector<std::string> serverOptions = {option("custom-rendezvous-server", serverHost),
                                                option("relay-server", serverHost),
                                                option("key", serverKey)};

bool isServerOption(const std::string& line) {
  for (const char* name :
       {"options.\"custom-rendezvous-server\" ", "options.\"relay-server\" ", "options.\"key\" "}) {
    if (line.starts_with(name)) return true;
  }
  return false;
}

// What RustDesk must read from the merged file: what it read before, with the
// three server options set to ours and no rendezvous server of its own.
std::vector<std::string> withServerOptions(const std::vector<std::string>& before) {
  std::vector<std::string> after;
  for (const std::string& line : before) {
    if (line.starts_with("rendezvous_server = ")) {
      after.push_back("rendezvous_server = \"\"");
    } else if (!isServerOption(line)) {
      after.push_back(line);
    }
  }
  after.insert(after.end(), serverOptions.begin(), serverOptions.end());
  std::sort(after.begin(), after.end());
  return after;
}

struct ReaderCase {
  std::string name;
  bool storedByRustDesk;  // the text goes through RustDesk's own store first
  std::string text;
  // Values RustDesk must read from the merged file, besides the server options.
  std::vector<std::string> mustRead;
};

TEST_F(ConfigReaderTest, RustDeskReadsEveryValueOfTheMergedFile) {
  const std::vector<ReaderCase> cases = {
      {"as RustDesk stores a fresh file",
       true,
       "rendezvous_server = 'rs-ny.rustdesk.com:21116'\nnat_type = 1\nserial = 3\n[options]\n",
       {"nat_type = 1", "serial = 3"}},
      {"as RustDesk stores quotes, a proxy and old server options",
       true,
       "nat_type = 2\nserial = 3\nunlock_pin = 'p'\ntrusted_devices = 'td'\n"
       "[socks]\nproxy = '127.0.0.1:1080'\nusername = \"it's me\"\npassword = 'a\"b'\n"
       "[options]\ncustom-rendezvous-server = 'old.example.com'\nkey = 'oldkey'\n"
       "user-note = \"Bob's \\\"pc\\\"\"\nlocal-ip-addr = '192.168.1.5'\nempty = ''\n"
       "tab = \"a\\tb\"\n",
       {"socks.proxy = \"127.0.0.1:1080\"", "socks.username = \"it's me\"",
        "socks.password = \"a\\\"b\"", "options.\"user-note\" = \"Bob's \\\"pc\\\"\"",
        "options.\"local-ip-addr\" = \"192.168.1.5\"", "options.\"empty\" = \"\"",
        "options.\"tab\" = \"a\\tb\"", "unlock_pin = \"p\"", "trusted_devices = \"td\""}},
      {"as RustDesk stores a file without options",
       true,
       "serial = 3\n[socks]\nproxy = 'x'\n",
       {"socks.proxy = \"x\"", "serial = 3"}},
      {"hand edit: a comment after the options header",
       false,
       "serial = 3\n\n[options] # server settings\nrelay-server = 'old'\nstop-service = 'Y'\n",
       {"options.\"stop-service\" = \"Y\""}},
      {"hand edit: blanks and a quoted name in the header",
       false,
       "[ 'options' ]\t# mine\n\"direct-server\" = \"Y\"\n[socks]\nproxy = 'p'\n",
       {"options.\"direct-server\" = \"Y\"", "socks.proxy = \"p\""}},
      {"hand edit: double quotes, escapes, comments at line ends",
       false,
       "[options]\n\"custom-rendezvous-server\" = \"old\" # was\n\"key\"=\"a\\u0041\"\n"
       "  allow-remote-config-modification = \"Y\"   # on\n",
       {"options.\"allow-remote-config-modification\" = \"Y\""}},
      {"hand edit: a byte-order mark and CR LF",
       false,
       "\xEF\xBB\xBF# RustDesk\r\n[options]\r\nlang = 'nl'\r\n\r\n[socks]\r\nproxy = 'q'\r\n",
       {"options.\"lang\" = \"nl\"", "socks.proxy = \"q\""}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = c.text;
    if (c.storedByRustDesk) {
      Reading stored = run("pretty", c.text);
      ASSERT_TRUE(stored.read) << stored.output;
      before = stored.output;
    }
    Reading original = run("read", before);
    ASSERT_TRUE(original.read) << original.output;

    const std::string merged = mergeServerConfig(before);
    Reading after = run("read", merged);
    ASSERT_TRUE(after.read) << "RustDesk refuses:\n" << merged << "\n" << after.output;
    const std::vector<std::string> values = lines(after.output);
    EXPECT_EQ(values, withServerOptions(lines(original.output))) << merged;
    for (const std::string& value : c.mustRead) {
      EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << value;
    }
  }
}

// Files RustDesk refuses before the merge: a byte-order mark that does not
// stand at the very start. The merged file must read, with these values.
TEST_F(ConfigReaderTest, MarksOnLaterLinesNoLongerMakeRustDeskRefuseTheFile) {
  const std::string text =
      "\n\xEF\xBB\xBF[options]\nlang = 'nl'\n\xEF\xBB\xBF[socks]\nproxy = 'q'\n";
  ASSERT_FALSE(run("read", text).read);
  const std::string merged = mergeServerConfig(text);
  Reading after = run("read", merged);
  ASSERT_TRUE(after.read) << merged << "\n" << after.output;
  std::vector<std::string> expected = {"nat_type = 0",
                                       "options.\"lang\" = \"nl\"",
                                       "rendezvous_server = \"\"",
                                       "serial = 0",
                                       "socks.password = \"\"",
                                       "socks.proxy = \"q\"",
                                       "socks.username = \"\"",
                                       "trusted_devices = \"\"",
                                       "unlock_pin = \"\""};
  expected.insert(expected.end(), serverOptions.begin(), serverOptions.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines(after.output), expected);
}

}  // namespace
}  // namespace zq
