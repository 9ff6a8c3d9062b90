// PostgreSQL's schema, one step per version, as for SQLite: steps are only
// ever added, never changed. Times are seconds since 1970, as bigint.
#pragma once

#include <string_view>

namespace zq::desk {

inline constexpr std::string_view postgresMigrations[] = {
    // 1: requests and their pre-flight findings. A code is unique among open
    // requests only: closed ones keep theirs, for the record.
    R"sql(
CREATE TABLE requests (
  id bigserial PRIMARY KEY,
  code text NOT NULL,
  customer text NOT NULL,
  state text NOT NULL,
  rustdesk_id text NOT NULL DEFAULT '',
  platform text NOT NULL DEFAULT '',
  created_at bigint NOT NULL,
  changed_at bigint NOT NULL,
  expires_at bigint NOT NULL
);
CREATE UNIQUE INDEX requests_open_code ON requests (code) WHERE state IN ('ready', 'connected');
CREATE INDEX requests_code ON requests (code, id);
CREATE TABLE checks (
  request_id bigint NOT NULL REFERENCES requests (id),
  name text NOT NULL,
  value text NOT NULL,
  saved_at bigint NOT NULL,
  PRIMARY KEY (request_id, name)
);
)sql",
    // 2: the technicians' side: notes, who took a request, accounts,
    // sessions (by their token's hash) and the record of who did what.
    R"sql(
ALTER TABLE requests ADD COLUMN note text NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN taken_by bigint NOT NULL DEFAULT 0;
CREATE INDEX requests_open ON requests (created_at, id) WHERE state IN ('ready', 'connected');
CREATE TABLE accounts (
  id bigserial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  display_name text NOT NULL,
  role text NOT NULL,
  password_hash text NOT NULL,
  active boolean NOT NULL,
  created_at bigint NOT NULL
);
CREATE TABLE sessions (
  token_hash text PRIMARY KEY,
  account_id bigint NOT NULL REFERENCES accounts (id),
  address text NOT NULL,
  created_at bigint NOT NULL,
  last_seen_at bigint NOT NULL,
  expires_at bigint NOT NULL
);
CREATE INDEX sessions_account ON sessions (account_id);
CREATE TABLE audit (
  id bigserial PRIMARY KEY,
  at bigint NOT NULL,
  account_id bigint NOT NULL,
  actor text NOT NULL,
  action text NOT NULL,
  request_id bigint NOT NULL,
  code text NOT NULL,
  address text NOT NULL,
  detail text NOT NULL
);
CREATE INDEX audit_request ON audit (request_id, id);
CREATE INDEX audit_at ON audit (at, id);
)sql",
    // 3: the per-address limits every instance shares (token buckets; `at`
    // in milliseconds). Unlogged: a crash of the server refills them, and
    // no write of theirs waits for the disk.
    R"sql(
CREATE UNLOGGED TABLE rate_buckets (
  name text NOT NULL,
  address text NOT NULL,
  tokens double precision NOT NULL,
  at bigint NOT NULL,
  taken boolean NOT NULL,
  PRIMARY KEY (name, address)
);
)sql",
};

}  // namespace zq::desk
