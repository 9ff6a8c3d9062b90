// The schema, one step per version; a database is brought up to the last
// step at start. Steps are only ever added, never changed.
#pragma once

#include <string_view>

namespace zq::desk {

inline constexpr std::string_view sqliteMigrations[] = {
    // 1: requests and their pre-flight findings. A code is unique among open
    // requests only: closed ones keep theirs, for the record.
    R"sql(
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  customer TEXT NOT NULL,
  state TEXT NOT NULL,
  rustdesk_id TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX requests_open_code ON requests(code) WHERE state IN ('ready', 'connected');
CREATE INDEX requests_code ON requests(code, id);
CREATE TABLE checks (
  request_id INTEGER NOT NULL REFERENCES requests(id),
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  saved_at INTEGER NOT NULL,
  PRIMARY KEY (request_id, name)
);
)sql",
};

}  // namespace zq::desk
