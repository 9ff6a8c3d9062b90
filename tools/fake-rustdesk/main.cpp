// A fake RustDesk for tests: after a delay it writes RustDesk.toml with the
// customer's ID, plain or sealed with this machine's id, then runs until killed.
//
// Settings come from the command line or, since the program under test starts
// it without arguments, from the environment it inherits:
//   --delay-ms N   FAKE_RUSTDESK_DELAY_MS  wait before writing (default 300)
//   --id ID        FAKE_RUSTDESK_ID        the ID to write (default 123456789)
//   --mode M       FAKE_RUSTDESK_MODE      plain | enc (layout A) | enc-b (layout B)
//                                          | none (never writes an ID); default enc
//   --log FILE     FAKE_RUSTDESK_LOG       append one line per start
//   --new-id ID    FAKE_RUSTDESK_NEW_ID    later, write this ID instead, as RustDesk
//                                          does when its server reports a clash
//   --change-ms N  FAKE_RUSTDESK_CHANGE_MS how long after the first ID (default 2000)
//   --unpack DIR   FAKE_RUSTDESK_UNPACK    first copy itself to DIR/rustdesk and
//                                          start that copy, which then does the
//                                          above; this one waits (as the AppImage
//                                          runtime and RustDesk's packer start
//                                          the real program from elsewhere)
// The configuration folder is $XDG_CONFIG_HOME/rustdesk (else ~/.config/rustdesk).
#include <sodium.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string trim(std::string text) {
  const char* space = " \t\r\n";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string machineID() {
  std::ifstream file("/etc/machine-id");
  return trim(
      std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// "00" + Base64 of the sealed ID; layout A carries a 1 and its nonce in front,
// layout B uses the zero nonce. The key is the machine id's first 32 bytes.
std::string seal(const std::string& id, bool layoutA) {
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  std::string guid = machineID();
  std::memcpy(key, guid.data(), std::min(guid.size(), sizeof key));
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  if (layoutA) randombytes_buf(nonce, sizeof nonce);
  std::vector<unsigned char> box(crypto_secretbox_MACBYTES + id.size());
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                        nonce, key);
  std::vector<unsigned char> value;
  if (layoutA) {
    value.push_back(1);
    value.insert(value.end(), nonce, nonce + sizeof nonce);
  }
  value.insert(value.end(), box.begin(), box.end());
  return "00" + base64(value);
}

std::string configDir() {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) base = env("HOME") + "/.config";
  return base + "/rustdesk";
}

// The file appears whole or not at all, as a reader polling it expects.
bool writeAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path part = path;
  part += ".fake-tmp";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  fs::rename(part, path, ec);
  return !ec;
}

bool writeID(const std::string& id, const std::string& mode) {
  std::string line;
  if (mode == "plain") {
    line = "id = '" + id + "'\n";
  } else if (mode == "enc") {
    line = "enc_id = '" + seal(id, true) + "'\n";
  } else if (mode == "enc-b") {
    line = "enc_id = \"" + seal(id, false) + "\"\n";
  }
  if (line.empty()) return true;
  std::string text = line +
                     "password = ''\nsalt = 'fakesalt'\nkey_confirmed = false\n\n"
                     "[keys_confirmed]\n";
  return writeAtomically(fs::path(configDir()) / "RustDesk.toml", text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string delay = env("FAKE_RUSTDESK_DELAY_MS", "300");
  std::string id = env("FAKE_RUSTDESK_ID", "123456789");
  std::string mode = env("FAKE_RUSTDESK_MODE", "enc");
  std::string log = env("FAKE_RUSTDESK_LOG");
  std::string newID = env("FAKE_RUSTDESK_NEW_ID");
  std::string changeMs = env("FAKE_RUSTDESK_CHANGE_MS", "2000");
  std::string unpack = env("FAKE_RUSTDESK_UNPACK");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--delay-ms") {
      delay = argv[i + 1];
    } else if (flag == "--id") {
      id = argv[i + 1];
    } else if (flag == "--mode") {
      mode = argv[i + 1];
    } else if (flag == "--log") {
      log = argv[i + 1];
    } else if (flag == "--new-id") {
      newID = argv[i + 1];
    } else if (flag == "--change-ms") {
      changeMs = argv[i + 1];
    } else if (flag == "--unpack") {
      unpack = argv[i + 1];
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;

  if (!log.empty()) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::ofstream out(log, std::ios::app);
    out << "start pid=" << getpid() << " args=" << argc - 1
        << " cwd=" << fs::current_path(ec).string() << " exe=" << self.string() << "\n";
  }

  if (!unpack.empty()) {
    std::error_code ec;
    fs::create_directories(unpack, ec);
    fs::path copy = fs::path(unpack) / "rustdesk";
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return 1;
    ::unsetenv("FAKE_RUSTDESK_UNPACK");
    pid_t child = -1;
    char* childArgv[] = {const_cast<char*>(copy.c_str()), nullptr};
    if (posix_spawn(&child, copy.c_str(), nullptr, nullptr, childArgv, environ) != 0) return 1;
    for (;;) pause();
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay.c_str())));
  if (!writeID(id, mode)) return 1;
  if (!newID.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(changeMs.c_str())));
    if (!writeID(newID, mode)) return 1;
  }
  // Like the real one: it keeps running until the customer (or a kill) ends it.
  for (;;) pause();
}
