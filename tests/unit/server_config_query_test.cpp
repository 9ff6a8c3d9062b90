// The writer's read-only questions: whether a file already points at the help
// desk's server, and whether writing would change anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes.h"
#include "paths.h"
#include "rustdesk_facts.h"
#include "server_config.h"
#include "settings.h"

namespace zq {
namespace {

// Copies as std::string, so that the literals below can be joined to them with +.
const std::string H(serverHost);
const std::string K(serverKey);

struct HoldsCase {
  const char* name;
  std::string text;
  // True only when server and key both match and the relay is either absent or the same host.
  bool holds;
};

// GoogleTest finds this through the type's namespace and prints the name on a failure, not the
// contents of the case. It must therefore stay in the same namespace as HoldsCase.
void PrintTo(const HoldsCase& c, std::ostream* out) { *out << c.name; }

class HoldsTest : public ::testing::TestWithParam<HoldsCase> {};

TEST_P(HoldsTest, ReadsTheOptionsTable) {
  EXPECT_EQ(holdsServerSettings(GetParam().text), GetParam().holds);
}

// The negative cases differ from a good file in one respect each, apart from the empty one.
// PublicServer has the right key but names no server, and AnotherRelay has both right but sends
// relay traffic elsewhere. The lambda turns each name into part of the test's name, so names must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HoldsTest,
    ::testing::Values(
        // As RustDesk writes it itself (to_string_pretty): top-level keys first,
        // the options in any order.
        HoldsCase{"AsRustDeskWritesIt",
                  "rendezvous_server = '" + H +
                      ":21116'\nnat_type = 1\nserial = 0\n\n"
                      "[options]\nkey = '" +
                      K +
                      "'\nlocal-ip-addr = '10.0.0.2'\n"
                      "custom-rendezvous-server = '" +
                      H + "'\n",
                  true},
        HoldsCase{"AsThisProgramWritesIt", mergeServerConfig(""), true},
        HoldsCase{"DoubleQuotesAndBlanks",
                  "\xEF\xBB\xBF[options]\r\n  custom-rendezvous-server=\"" + H + "\"\r\nkey = \"" +
                      K + "\"\r\nrelay-server = '" + H + "'\r\n",
                  true},
        HoldsCase{"Empty", "", false},
        HoldsCase{"PublicServer", "[options]\nkey = '" + K + "'\n", false},
        HoldsCase{"AnotherServer",
                  "[options]\ncustom-rendezvous-server = 'rd.elders.example'\nkey = '" + K + "'\n",
                  false},
        HoldsCase{"AnotherKey",
                  "[options]\ncustom-rendezvous-server = '" + H + "'\nkey = 'anders'\n", false},
        HoldsCase{"AnotherRelay",
                  "[options]\ncustom-rendezvous-server = '" + H + "'\nkey = '" + K +
                      "'\nrelay-server = 'relay.elders.example'\n",
                  false},
        // Outside [options] RustDesk does not read them as options.
        HoldsCase{"OutsideTheOptions",
                  "custom-rendezvous-server = '" + H + "'\nkey = '" + K + "'\n[options]\n", false},
        HoldsCase{"TheFirstOfTwoCounts",
                  "[options]\ncustom-rendezvous-server = 'rd.elders.example'\n"
                  "custom-rendezvous-server = '" +
                      H + "'\nkey = '" + K + "'\n",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

using ConfigNeedTest = testing::SeamsTest;

TEST_F(ConfigNeedTest, AsksWithoutWriting) {
  const std::string file = joinPath(fakeDesktop.configDir, rustdesk::serverConfigFile);
  // A missing file means a change is needed and is not an error. Asking must not create the file
  // either.
  ConfigNeed missing = serverConfigNeed();
  EXPECT_TRUE(missing.change);
  EXPECT_FALSE(missing.error);
  EXPECT_FALSE(std::filesystem::exists(fsPath(file)));

  ASSERT_FALSE(writeServerConfig().error);
  // Right after a write the answer must turn to no; otherwise every later question would call for
  // another write.
  EXPECT_FALSE(serverConfigNeed().change);

  // Puts a wrong key in place of the written settings. The comparison afterwards shows that the
  // question noticed it and left the text as it was.
  writeFile(file, "[options]\nkey = 'anders'\n");
  EXPECT_TRUE(serverConfigNeed().change);
  EXPECT_EQ(readFile(file), "[options]\nkey = 'anders'\n");
}

}  // namespace
}  // namespace zq
