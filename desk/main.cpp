// zq-desk: the help desk's support site, and the commands that look after it.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "accounts.h"
#include "codes.h"
#include "desk_routes.h"
#include "downloads.h"
#include "local_feed.h"
#include "log.h"
#include "pg_changes.h"
#include "pg_store.h"
#include "queue.h"
#include "rate_limit.h"
#include "requests.h"
#include "server.h"
#include "settings.h"
#include "site.h"
#include "sqlite_store.h"
#include "support_api.h"

namespace {

using namespace zq::desk;

// Runs one zq-desk command and turns its outcome into an exit status. main settles the settings
// path, starts libsodium, reads the settings and hands the remaining words to a command function.
// Each of these gets at the database through openDesk, which fills a Desk with the store, the
// change feed, and the request and account services built on them. serve then wires the limits,
// the routes and the event hub around that Desk and stays until the server ends. The other
// commands do one job and return, and leaving the function tears their Desk down.
constexpr const char* defaultSettings = "/etc/zq-desk/zq-desk.conf";

// main prints settingsHelp() straight after this text, hence the blank line at its end. The exit
// statuses named here are the codes given to fail() and returned by main, so the two must change
// together.
constexpr const char* usage = R"(zq-desk: the help desk's support site for ZQ Support.

Usage:
  zq-desk [--settings FILE] serve
      Serves the pairing API, the downloads and the support page.
  zq-desk [--settings FILE] check
      Reads the settings and the files they name, says what is wrong, and ends.
  zq-desk [--settings FILE] request new --customer NAME
      Opens a request and prints its pairing code and the assistant's download link.
  zq-desk [--settings FILE] request connected|completed|revoke CODE
      Moves a request on; the customer's assistant shows the new state.
  zq-desk [--settings FILE] user add NAME --role admin|technician [--display NAME]
      Makes a technician's or administrator's account for the pages under /desk.
      The password comes from standard input (asked twice on a terminal), at
      least 12 characters; never put it on the command line.
  zq-desk [--settings FILE] user disable NAME
      Disables the account and ends its sessions.
  zq-desk [--settings FILE] user password NAME
      Sets a new password (from standard input) and ends the account's sessions.
  zq-desk --help
      This text, and the settings file with every setting.

FILE defaults to /etc/zq-desk/zq-desk.conf (or $ZQ_DESK_SETTINGS).
Exit status: 0 done, 1 failed, 2 wrong use or settings.

)";

// Returns the code it was given, so a caller can report and leave in one statement. Callers that
// return bool write "return fail(...), false": the comma drops the code and keeps the false.
int fail(const std::string& message, int code = 1) {
  // The message is an argument and not the format, so a percent sign in a path or name prints as
  // it stands.
  std::fprintf(stderr, "zq-desk: %s\n", message.c_str());
  return code;
}

// Reports every problem the parser found, not just the first, and returns true only when there
// were none. Settings is filled in even on failure, so the caller must look at the result before
// using it.
bool readSettings(const std::string& path, Settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only the message counts here: the 2 is dropped, and main returns its own 2 on false.
    fail("cannot read the settings file " + path + " (see zq-desk --help)", 2);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<SettingsProblem> problems;
  settings = parseSettings(text.str(), problems);
  for (const auto& p : problems) {
    if (p.line) {
      std::fprintf(stderr, "zq-desk: %s:%d: %s\n", path.c_str(), p.line, p.message.c_str());
    } else {
      std::fprintf(stderr, "zq-desk: %s: %s\n", path.c_str(), p.message.c_str());
    }
  }
  return problems.empty();
}

// Member order matters: members are destroyed in reverse, so accounts and requests go before the
// feed, clock, random source and store they were built on. shared and file own nothing; they point
// into store, and at most one of them is set.
struct Desk {
  std::unique_ptr<Store> store;
  PgStore* shared = nullptr;  // the limits' buckets, when on PostgreSQL
  SqliteStore* file = nullptr;  // when on SQLite: commands change it from outside
  SystemClock clock;
  SodiumRandom random;
  std::unique_ptr<ChangeFeed> feed;  // across instances on PostgreSQL
  std::unique_ptr<Requests> requests;
  std::unique_ptr<Accounts> accounts;
};

// How messages name the database: a PostgreSQL URI may carry a password.
std::string databaseName(const Settings& settings) {
  // A SQLite database is named by its path in full.
  return isPostgresURI(settings.database) ? "database (PostgreSQL)" : "database " + settings.database;
}

// Opens the kind of store the settings name and notes its concrete type in desk.shared or
// desk.file, which later code tests to tell the two apart. The caller has to put the returned
// store into desk.store, or those pointers dangle.
Result<std::unique_ptr<Store>> openStore(const Settings& settings, Desk& desk) {
  if (isPostgresURI(settings.database)) {
    // A connection per I/O thread, and one for the commands beside them.
    auto opened = PgStore::open(settings.database, std::size_t(settings.threads) + 1);
    if (!opened.ok()) return Result<std::unique_ptr<Store>>::failed(databaseName(settings) + ": " + opened.error);
    // Taken before the move empties opened.value; the store itself stays at the same address when
    // its ownership passes on.
    desk.shared = opened.value.get();
    return {std::move(opened.value), ""};
  }
  auto opened = SqliteStore::open(settings.database);
  if (!opened.ok()) return Result<std::unique_ptr<Store>>::failed(opened.error);
  desk.file = opened.value.get();
  return {std::move(opened.value), ""};
}

// Builds the Desk in order of dependence: store, schema, feed, then the services that use them.
// Every command passes here, so even check or a one-off request brings the schema up to date. On
// false the services are still null and must not be used.
bool openDesk(const Settings& settings, Desk& desk) {
  auto opened = openStore(settings, desk);
  if (!opened.ok()) return fail(opened.error), false;
  desk.store = std::move(opened.value);
  auto migrated = desk.store->migrate();
  if (!migrated.ok()) return fail(databaseName(settings) + ": " + migrated.error), false;
  // With PostgreSQL, other instances and commands hear of a change through the database; the local
  // feed serves a single process.
  if (desk.shared) {
    desk.feed = std::make_unique<PgChangeFeed>(settings.database);
  } else {
    desk.feed = std::make_unique<LocalChangeFeed>();
  }
  // The settings count in minutes and hours, the services in seconds: an expiry of 90 minutes is
  // passed as 5400.
  desk.requests = std::make_unique<Requests>(*desk.store, desk.clock, desk.random, settings.requestExpiryMinutes * 60,
                                             desk.feed.get());
  const SessionRules rules{settings.sessionIdleMinutes * 60, settings.sessionMaxHours * 3600,
                           settings.loginAttemptsPerQuarter};
  desk.accounts =
      std::make_unique<Accounts>(*desk.store, desk.clock, rules, PasswordCost::interactive(), desk.feed.get());
  if (desk.shared) desk.accounts->shareLimits(*desk.shared);
  return true;
}

// Shared by serve and check, so both go through the same list of files.
void addDownloads(const Settings& settings, Downloads& downloads) {
  downloads.add("rustdesk-windows", settings.rustdeskWindows);
  downloads.add("rustdesk-linux", settings.rustdeskLinux);
  downloads.add("assistant", settings.assistant);
}

// Everything built here is handed on by reference and has to outlive serve(), which returns only
// when the server ends. Setup that fails returns 1 before serving starts.
int serveCommand(const Settings& settings) {
  Desk desk;
  if (!openDesk(settings, desk)) return 1;
  Log log;
  AccessLog access;
  if (!access.open(settings.accessLog)) return fail("access_log " + settings.accessLog + ": cannot write");
  Downloads downloads(log);
  addDownloads(settings, downloads);
  // API calls are counted per instance, each its share: a poll costs no
  // round trip for its limit. The guarding limits are counted in the
  // database, across every instance.
  const std::int64_t apiShare = (settings.apiCallsPerMinute + settings.instances - 1) / settings.instances;
  // The share is rounded up: 100 calls a minute over 3 instances gives (100 + 2) / 3 = 34 each, so
  // together they may let through 102. Rounding down could leave an instance with a share of 0.
  RateLimiter apiCalls(desk.clock, apiShare, 60);
  RateLimiter unknownCodes(desk.clock, settings.unknownCodesPerHour, 3600);
  RateLimiter supportRequests(desk.clock, settings.supportRequestsPerHour, 3600);
  // On SQLite these two limiters are not shared and count within this process alone.
  if (desk.shared) {
    unknownCodes.share(*desk.shared, "unknown_codes");
    supportRequests.share(*desk.shared, "support_requests");
  }
  Site site(*desk.requests, downloads, *desk.store, {apiCalls, unknownCodes, supportRequests});
  Queue queue(*desk.store, desk.clock, settings.connectScheme);
  EventHub hub;
  desk.feed->listen([&hub] { hub.changed(); });
  DeskRoutes routes({*desk.accounts, *desk.requests, queue, *desk.store, hub, settings.publicURL});
  site.attachDesk(&routes);
  // In seconds, like the clock: 30 days become 2592000, and each sweep takes its cutoff that far
  // before the current time.
  const std::int64_t retention = settings.auditRetentionDays * 86400;
  auto sweep = [&] {
    auto swept = desk.requests->sweep(desk.clock.nowSeconds() - retention);
    // A failed sweep is logged and the server carries on; the next call works out a fresh cutoff.
    if (!swept.ok()) log.say("opruimen mislukt: de database gaf een fout");
  };
  // A command (zq-desk request …, user …) writes the file from its own
  // process; PostgreSQL's feed hears those by itself.
  std::function<void()> watch;
  // On PostgreSQL watch stays an empty function, so whoever receives it must test it before
  // calling.
  if (desk.file) {
    watch = [&] {
      if (desk.file->changedElsewhere()) desk.feed->announce();
    };
  }
  const std::string problem = serve(settings, site, access, log, {&hub, sweep, watch});
  if (!problem.empty()) return fail(problem);
  // _exit does not write out stdio buffers, so stdout is flushed by hand. It skips destructors
  // too, Desk's included.
  std::fflush(stdout);
  _exit(0);  // the sessions' coroutines are not unwound: nothing left to flush
}

// Goes through the same opening steps as serve, migration included, but starts no server.
int checkCommand(const Settings& settings) {
  Desk desk;
  if (!openDesk(settings, desk)) return 1;
  Log log;
  Downloads downloads(log);
  addDownloads(settings, downloads);
  std::printf("settings in order\n");
  return 0;
}

// The words are checked before openDesk, so wrong use ends with 2 without touching the database.
// args starts after the word "request".
int requestCommand(const Settings& settings, const std::vector<std::string>& args) {
  Desk desk;
  if (args.empty()) return fail("request: new, connected, completed or revoke?", 2);
  if (args[0] == "new") {
    // The name must be one argument, so one with spaces needs quotes in the shell. The limit of
    // 200 counts bytes, not letters.
    if (args.size() != 3 || args[1] != "--customer" || args[2].empty() || args[2].size() > 200) {
      return fail("usage: zq-desk request new --customer NAME", 2);
    }
    if (!openDesk(settings, desk)) return 1;
    // Account id 0 with the command-line actor records that no signed-in account did this.
    auto opened = desk.requests->open(args[2], {}, {}, {0, std::string(actorCommandLine), ""});
    if (!opened.ok()) return fail(opened.error);
    std::printf("code %s\nlink %s/d/%s\n", opened.value.code.c_str(), settings.publicURL.c_str(),
                opened.value.code.c_str());
    return 0;
  }
  namespace api = zq::supportapi;
  // Only "revoke" differs from the state it leads to; "connected" and "completed" are compared
  // with the state names as typed.
  const std::string target = args[0] == "revoke" ? std::string(api::stateRevoked) : args[0];
  if (target != api::stateConnected && target != api::stateCompleted && target != api::stateRevoked) {
    return fail("request: new, connected, completed or revoke?", 2);
  }
  if (args.size() != 2 || !isPairingCode(args[1])) return fail("usage: zq-desk request " + args[0] + " CODE", 2);
  if (!openDesk(settings, desk)) return 1;
  Reply reply = desk.requests->move(args[1], target);
  switch (reply.verdict) {
    case Verdict::Ok: std::printf("%s %s\n", args[1].c_str(), reply.state.c_str()); return 0;
    case Verdict::Unknown: return fail("no request with code " + args[1]);
    // Both mean the request exists but its present state rules out the move, so that state is
    // named in the message.
    case Verdict::Gone:
    case Verdict::Closed: return fail("the request is " + reply.state + "; it cannot become " + target);
    default: return fail("the database failed; nothing changed");
  }
}

// The password from standard input: asked twice, without echo, on a
// terminal; one line otherwise.
bool readPassword(std::string& password) {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    // Only echo is turned off; line editing still works. TCSAFLUSH also throws away anything typed
    // before the prompt.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = [&](const char* prompt, std::string& out) {
    // Prompts go to stderr, which keeps stdout for the command's result.
    if (terminal) std::fprintf(stderr, "%s", prompt);
    const bool got = static_cast<bool>(std::getline(std::cin, out));
    // With echo off the user's own Enter does not show, so the line is ended here.
    if (terminal) std::fprintf(stderr, "\n");
    // Input with Windows line ends leaves a carriage return behind, which would otherwise become
    // part of the password.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return got;
  };
  std::string again;
  // The second prompt is skipped when the first read fails or when input is not a terminal. A last
  // line without a newline still counts as read; an immediate end of input does not.
  bool ok = line("Password: ", password) && (!terminal || line("Again: ", again));
  // Comes before any of the returns below, so a refused password does not leave the shell without
  // echo.
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (ok && terminal && again != password) return fail("the two passwords differ"), false;
  if (!ok) return fail("no password on standard input"), false;
  if (!acceptablePassword(password)) {
    return fail("the password needs at least " + std::to_string(minPasswordLength) + " characters"), false;
  }
  return true;
}

// Prints the name followed by done on success, as in "anna disabled". Only an invalid field counts
// as wrong use and gives 2; the other failures give 1.
int accountAnswer(const AccountReply& reply, const std::string& name, const char* done) {
  switch (reply.verdict) {
    case AccountVerdict::Ok: std::printf("%s %s\n", name.c_str(), done); return 0;
    case AccountVerdict::Taken: return fail("an account named " + name + " exists already");
    case AccountVerdict::Unknown: return fail("no account named " + name);
    case AccountVerdict::Invalid: return fail("not a valid " + reply.field, 2);
    case AccountVerdict::StoreFailed: break;
  }
  return fail("the database failed; nothing changed");
}

// args holds the action, the name and then any options.
int userCommand(const Settings& settings, const std::vector<std::string>& args) {
  constexpr const char* use =
      "usage: zq-desk user add NAME --role admin|technician [--display NAME] | disable NAME | password NAME";
  if (args.size() < 2) return fail(use, 2);
  const std::string& name = args[1];
  if (!isAccountName(name)) return fail("a name is 1 to 40 of a-z 0-9 . _ -", 2);
  const Actor by{0, std::string(actorCommandLine), ""};
  Desk desk;
  if (args[0] == "add") {
    std::string role, display = name;
    // Options come in pairs from the third word on, in either order, and a repeated one overrides
    // the earlier. The display name stays the account name unless given.
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--role") role = args[i + 1];
      else if (args[i] == "--display") display = args[i + 1];
      else return fail(use, 2);
    }
    // An option without its value makes the count odd: "add anna --role admin --display" is 5
    // words, and the loop stops before the last one.
    if (args.size() % 2 != 0 || !isRole(role)) return fail(use, 2);
    std::string password;
    // The password is read first, so no database connection waits while someone types and an
    // unacceptable one ends the command before anything is opened.
    if (!readPassword(password) || !openDesk(settings, desk)) return 1;
    return accountAnswer(desk.accounts->create(name, display, role, password, by), name, "added");
  }
  if (args.size() != 2) return fail(use, 2);
  if (args[0] == "disable") {
    if (!openDesk(settings, desk)) return 1;
    return accountAnswer(desk.accounts->setActive(name, false, by), name, "disabled");
  }
  if (args[0] == "password") {
    std::string password;
    if (!readPassword(password) || !openDesk(settings, desk)) return 1;
    return accountAnswer(desk.accounts->setPassword(name, password, by), name, "has a new password");
  }
  return fail(use, 2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the first word and needs no readable settings. No words at all
  // print the same text but count as wrong use.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::printf("%s%s", usage, std::string(settingsHelp()).c_str());
    return args.empty() ? 2 : 0;
  }
  std::string settingsPath = defaultSettings;
  // The --settings option beats this variable, which beats the built-in path; an empty variable
  // counts as unset.
  if (const char* env = std::getenv("ZQ_DESK_SETTINGS"); env && *env) settingsPath = env;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--settings") continue;
    if (i + 1 >= args.size()) return fail("--settings needs a file", 2);
    settingsPath = args[i + 1];
    // The option may stand anywhere; removing both words leaves the command's own arguments in
    // place, so "request --settings F new" becomes "request new". Only the first occurrence is
    // taken out.
    args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i) + 2);
    break;
  }
  if (args.empty()) return fail("what to do? (zq-desk --help)", 2);
  // libsodium has to be started before its other functions are used. It returns 1 when already
  // started, so only a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium did not start");
  Settings settings;
  if (!readSettings(settingsPath, settings)) return 2;
  const std::string command = args[0];
  args.erase(args.begin());
  // serve and check take no further words; with any, they fall through to the unknown command
  // message.
  if (command == "serve" && args.empty()) return serveCommand(settings);
  if (command == "check" && args.empty()) return checkCommand(settings);
  if (command == "request") return requestCommand(settings, args);
  if (command == "user") return userCommand(settings, args);
  return fail("unknown command '" + command + "' (zq-desk --help)", 2);
}
