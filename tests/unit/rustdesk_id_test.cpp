/*
 * Checks that encrypted RustDesk values are opened only with the right machine GUID, and that the
 * first valid ID is read from a configuration file. The encrypted values are built here with
 * libsodium, in both layouts, so the reader is tested against a writer that shares no code with
 * it. The file tests write a configuration, read it and compare both the ID and the exact log
 * lines, then search the log for values that must not be in it. The last tests cover files that
 * must not be read at all and the reading from the desktop's own folder and GUID.
 */
#include "rustdesk_id.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "config_file.h"
#include "log.h"
#include "odd_files.h"
#include "paths.h"

namespace zq {
namespace {

const std::string guid = "c0ffee00-1234-5678-9abc-def012345678";  // 36 bytes
// Differs from guid in the first eight characters. The difference has to lie within the first 32
// bytes, since later ones do not reach the key.
const std::string otherGUID = "deadbeef-1234-5678-9abc-def012345678";

using Bytes = std::vector<unsigned char>;

// The key is the first 32 bytes of the GUID, filled up with zeros. \"abc\" gives 3 bytes and 29
// zeros; a GUID of 36 bytes loses its last 4.
std::array<unsigned char, crypto_secretbox_KEYBYTES> keyFor(const std::string& machine) {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  std::memcpy(key.data(), machine.data(), std::min(machine.size(), key.size()));
  return key;
}

Bytes seal(const std::string& plain, const unsigned char* nonce, const std::string& machine) {
  auto key = keyFor(machine);
  // The box is 16 bytes longer than the text, for the authentication tag that stands in front:
  // \"123456789\" gives 25 bytes.
  Bytes box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key.data());
  return box;
}

std::string encode(const Bytes& bytes) {
  // The length that libsodium gives includes a closing NUL, which the resize below cuts off again.
  // Without that the NUL would become part of the value.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return "00" + text;
}

// Layout A: a 1, a random nonce, the box.
std::string encryptA(const std::string& plain, const std::string& machine) {
  // Only a negative result is a failure; a library that was already initialised answers 1, so
  // calling this for every value is fine.
  if (sodium_init() < 0) return {};
  Bytes nonce(crypto_secretbox_NONCEBYTES);
  // A new nonce makes every call give another text. A test that needs the same value twice, in the
  // file and in the expected log, has to keep the result.
  randombytes_buf(nonce.data(), nonce.size());
  Bytes all{1};
  all.insert(all.end(), nonce.begin(), nonce.end());
  Bytes box = seal(plain, nonce.data(), machine);
  all.insert(all.end(), box.begin(), box.end());
  return encode(all);
}

// Layout B: only the box, under a nonce of zeros.
Bytes boxB(const std::string& plain, const std::string& machine) {
  const std::array<unsigned char, crypto_secretbox_NONCEBYTES> zero{};
  return seal(plain, zero.data(), machine);
}
std::string encryptB(const std::string& plain, const std::string& machine) {
  return encode(boxB(plain, machine));
}

// A layout-B value that looks like layout A (first byte 1, over 40 bytes), so
// that A must fail before B opens it.
std::string encryptBLookingLikeA(const std::string& machine) {
  for (int n = 0;; ++n) {
    std::string plain = "lang genoeg om op A te lijken " + std::to_string(n);
    Bytes box = boxB(plain, machine);
    if (box[0] == 1) return encode(box);
  }
}

TEST(DecryptRustDeskValue, OpensBothLayoutsOnlyWithTheRightKey) {
  // Shares the first 32 bytes with guid and differs after them, so both must lead to the same key.
  const std::string longGUID = guid.substr(0, 32) + "-and-more-than-32-bytes";
  const std::string lookalike = encryptBLookingLikeA(guid);
  struct Case {
    std::string name, value, machine;
    bool opened;
    std::string plaintext;
  };
  // In the row without padding, 7 digits make a box of 23 bytes, or 32 Base64 characters of which
  // the last is \"=\"; taking 31 drops just that one. Ten bytes are too few for a box, as the tag
  // alone takes 16. The lookalike row leaves its text empty because the counter in it is not known
  // beforehand.
  const Case cases[] = {
      {"layout A", encryptA("123456789", guid), guid, true, "123456789"},
      {"layout B", encryptB("123456789", guid), guid, true, "123456789"},
      {"layout B that starts like A", lookalike, guid, true, ""},
      {"GUID over 32 bytes keys with its first 32", encryptA("987654", guid), longGUID, true,
       "987654"},
      {"short GUID, rest of the key zero", encryptB("1234567", "abc"), "abc", true, "1234567"},
      {"wrong key, layout A", encryptA("123456789", guid), otherGUID, false, ""},
      {"wrong key, layout B", encryptB("123456789", guid), otherGUID, false, ""},
      {"no GUID", encryptB("123456789", guid), "", false, ""},
      {"00 alone", "00", guid, false, ""},
      {"shorter", "0", guid, false, ""},
      {"empty", "", guid, false, ""},
      {"other prefix", "01" + encryptB("123456789", guid).substr(2), guid, false, ""},
      {"not Base64", "00!!!!", guid, false, ""},
      {"Base64 without its padding", "00" + encryptB("1234567", guid).substr(2, 31), guid, false,
       ""},
      {"URL-safe alphabet", "00-_-_", guid, false, ""},
      {"too short for a box", encode(Bytes(10, 7)), guid, false, ""},
      {"marker 2 is no layout A",
       [] {
         std::string a = encryptA("123456789", guid);
         Bytes raw(a.size());
         std::size_t n = 0;
         // Skips the \"00\" in front and stores the decoded length in n; the buffer is larger than
         // needed and is cut to n afterwards.
         sodium_base642bin(raw.data(), raw.size(), a.data() + 2, a.size() - 2, nullptr, &n, nullptr,
                           sodium_base64_VARIANT_ORIGINAL);
         raw.resize(n);
         // The rest of the value stays intact, so the first byte alone has to cause the refusal.
         raw[0] = 2;
         return encode(raw);
       }(),
       guid, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decrypted got = decryptRustDeskValue(c.value, c.machine);
    EXPECT_EQ(got.opened, c.opened);
    // The text ends in a counter, so only its beginning is compared.
    if (c.name == "layout B that starts like A") {
      EXPECT_EQ(got.plaintext.rfind("lang genoeg", 0), 0u);
    } else {
      EXPECT_EQ(got.plaintext, c.plaintext);
    }
  }
}

class ReadIDTest : public testing::SeamsTest {
 protected:
  std::string config() const { return joinPath(fakeDesktop.configDir, "RustDesk.toml"); }
  void clearLog() const {
    // There may be no log yet, and that is no error here.
    std::error_code ignored;
    std::filesystem::remove(fsPath(logPath()), ignored);
  }
  // Neither an ID, a value from the file nor the machine GUID may be logged.
  void expectLogHolds(const std::vector<std::string>& secrets) const {
    // Searches the raw text of the file, so a secret is found wherever it stands in a line.
    std::string log = readFile(logPath());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
};

std::string enc(const std::string& id) { return encryptA(id, guid); }

TEST_F(ReadIDTest, FirstValidCandidateWinsAndEveryLineIsLoggedWithoutItsValue) {
  const std::string encGood = enc("987654321");
  const std::string encBad = enc("abc");
  const std::string encOther = encryptB("555555555", otherGUID);
  // Builds the expected line. The length is that of the stored text with its \"00\": nine digits
  // in layout A are 1 + 24 + 25 = 50 bytes, 68 characters in Base64, so 70.
  auto encLine = [](const std::string& value, bool machine, bool opened, bool valid) {
    return "config: enc_id lengte " + std::to_string(value.size()) + ", machine-ID " +
           (machine ? "true" : "false") + ", ontsleuteld " + (opened ? "true" : "false") +
           ", geldig " + (valid ? "true" : "false");
  };
  struct Case {
    std::string name, file, machine, want;
    std::vector<std::string> log;
  };
  // Reading stops at the first valid ID, so lines after it are not logged: two plain IDs give one
  // log line. Candidates that fail are logged and passed over, as with '12345', where the
  // encrypted ID below it wins. Quotes are required but need not match each other.
  const std::vector<Case> cases = {
      {"plain id", "id = '123456789'\n", guid, "123456789", {"config: id lengte 9, geldig true"}},
      {"indented, double quotes, CR LF",
       "  id=\"123456789\"\r\n",
       guid,
       "123456789",
       {"config: id lengte 9, geldig true"}},
      {"mixed quotes, text after the value",
       "id = '123456789\" # ja\nid = '111111'",
       guid,
       "123456789",
       {"config: id lengte 9, geldig true"}},
      {"no final line feed",
       "x = 1\nid = '1234567890'",
       guid,
       "1234567890",
       {"config: id lengte 10, geldig true"}},
      {"too short, then an encrypted one",
       "id = '12345'\n[section]\nenc_id = '" + encGood + "'\n",
       guid,
       "987654321",
       {"config: id lengte 5, geldig false", encLine(encGood, true, true, true)}},
      {"empty value and blanks inside",
       "id = ''\nid = '123 456 789'\n",
       guid,
       "",
       {"config: id lengte 0, geldig false", "config: id lengte 11, geldig false"}},
      {"lines that do not match are not logged",
       "ids = '123456789'\nid = 123456789\n# id = '123456789'\n",
       guid,
       "",
       {}},
      {"first valid in file order",
       "[a]\nid = '111111111'\n[b]\nid = '222222222'\n",
       guid,
       "111111111",
       {"config: id lengte 9, geldig true"}},
      {"encrypted first",
       "enc_id = '" + encGood + "'\nid = '222222222'\n",
       guid,
       "987654321",
       {encLine(encGood, true, true, true)}},
      {"00 alone and bad Base64",
       "enc_id = '00'\nenc_id = '00%%%'\n",
       guid,
       "",
       {encLine("00", true, false, false), encLine("00%%%", true, false, false)}},
      {"opens to no ID, wrong key, then plain",
       "enc_id = '" + encBad + "'\nenc_id = '" + encOther + "'\nid = '123456'\n",
       guid,
       "123456",
       {encLine(encBad, true, true, false), encLine(encOther, true, false, false),
        "config: id lengte 6, geldig true"}},
      {"no machine GUID",
       "enc_id = '" + encGood + "'\n",
       "",
       "",
       {encLine(encGood, false, false, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    writeFile(config(), c.file);
    EXPECT_EQ(readIDFromConfig(config(), c.machine), c.want);
    EXPECT_EQ(logMessages(), c.log);
    // Pieces of the encrypted values and of the GUIDs are searched for too, so that a shortened
    // value in the log is also caught. The piece starts at 2 because \"00\" is common to all of
    // them.
    expectLogHolds({"123456789", "987654321", "111111111", "222222222", "555555555", "123456",
                    "1234567890", encGood.substr(2, 20), encBad.substr(2, 20),
                    encOther.substr(2, 20), guid, guid.substr(0, 8), otherGUID.substr(0, 8)});
  }
}

TEST_F(ReadIDTest, LinesLongerThan64KiBEndTheReadingQuietly) {
  const std::string idLine = "id = '123456789'";
  struct Case {
    std::string name, file, want;
  };
  // The limit counts the line end: 65,535 bytes with LF and 65,534 with CR LF both make 65,536 and
  // fit, one byte more ends the reading. A last line without a line end may hold 65,535 bytes.
  // Where the ID stands after the long line, finding it proves that the reading went on.
  const Case cases[] = {
      {"65,535 bytes and LF fit", std::string(65'535, 'x') + "\n" + idLine, "123456789"},
      {"65,534 bytes and CR LF fit", std::string(65'534, 'x') + "\r\n" + idLine, "123456789"},
      {"65,536 bytes and LF end it", std::string(65'536, 'x') + "\n" + idLine, ""},
      {"65,535 bytes and CR LF end it", std::string(65'535, 'x') + "\r\n" + idLine, ""},
      {"last line of 65,535 bytes fits", idLine + std::string(65'535 - idLine.size(), ' '),
       "123456789"},
      {"last line of 65,536 bytes does not", idLine + std::string(65'536 - idLine.size(), ' '), ""},
      {"an ID before the long line still counts", idLine + "\n" + std::string(200'000, 'x'),
       "123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    writeFile(config(), c.file);
    EXPECT_EQ(readIDFromConfig(config(), guid), c.want);
    const std::vector<std::string> log = logMessages();
    // The long line itself is not logged; the one line is that of the ID that was found.
    EXPECT_EQ(log.size(), c.want.empty() ? 0u : 1u);
  }
}

TEST_F(ReadIDTest, MissingFileIsLoggedWithItsPath) {
  EXPECT_EQ(readIDFromConfig(config(), guid), "");
  const std::vector<std::string> log = logMessages();
  ASSERT_EQ(log.size(), 1u);
  const std::string head = "config " + config() + ": ";
  EXPECT_EQ(log[0].rfind(head, 0), 0u) << log[0];
  // The reason after the path is only required to be there, its wording is left open.
  EXPECT_GT(log[0].size(), head.size());
  expectLogHolds({guid});
}

TEST_F(ReadIDTest, WhatIsNoRegularFileOfSaneSizeIsNotRead) {
  // Each holds an ID, so that reading it would show; each must instead be
  // unreadable at once, leaving the wait for the ID to its deadline.
  const std::string idLine = "id = '123456789'\n";
  struct Case {
    std::string name, reason;
    std::function<void(const std::string& path)> make;
  };
  // A vector and not an array, because cases are added to it below on other platforms than
  // Windows.
  std::vector<Case> cases = {
      {"over 4 MB", "groter dan 4 MB",
       [&](const std::string& p) { writeFile(p, idLine + std::string(maxConfigBytes, '#')); }},
      {"a folder", "het is een map",
       [&](const std::string& p) { std::filesystem::create_directories(fsPath(p)); }},
  };
#if !ZQ_BUILD_WINDOWS
  // Neither device has an end, so an attempt to read the whole file would not return.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    cases.push_back(
        {std::string("a link to ") + device, "geen gewoon bestand",
         [device](const std::string& p) { std::filesystem::create_symlink(device, fsPath(p)); }});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    std::error_code ignored;
    // The case before may have left a file, a folder or a link under the same name. remove_all
    // deletes a link itself and does not follow it.
    std::filesystem::remove_all(fsPath(fakeDesktop.configDir), ignored);
    std::filesystem::create_directories(fsPath(fakeDesktop.configDir));
    c.make(config());
    EXPECT_EQ(readIDFromConfig(config(), guid), "");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"config " + config() + ": " + c.reason});
  }
}

#if !ZQ_BUILD_WINDOWS
TEST_F(ReadIDTest, APipeIsNotOpened) {
  std::filesystem::create_directories(fsPath(fakeDesktop.configDir));
  // The pipe offers a valid ID, so opening and reading it would show in the result.
  testing::FeedingPipe pipe(config(), "id = '123456789'\n");
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(readIDFromConfig(config(), guid), "");
  EXPECT_EQ(logMessages(),
            std::vector<std::string>{"config " + config() + ": geen gewoon bestand"});
}
#endif

TEST_F(ReadIDTest, ReadIDUsesTheConfigFolderAndTheMachineGUID) {
  fakeDesktop.machine = guid;
  writeFile(config(), "enc_id = '" + encryptB("246813579", guid) + "'\n");
  EXPECT_EQ(readID(), "246813579");
  fakeDesktop.machine = otherGUID;  // fetched afresh on every call
  // The file has not changed since the first call, so the empty result comes from the other GUID
  // alone.
  EXPECT_EQ(readID(), "");
  expectLogHolds({"246813579", guid, otherGUID});
}

}  // namespace
}  // namespace zq
