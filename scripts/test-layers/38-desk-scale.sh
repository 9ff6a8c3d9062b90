#!/usr/bin/env bash
# zq-desk on PostgreSQL, on a server of this layer's own (initdb in a
# temporary folder, a Unix socket only, stopped at the end): the store's
# contract (the GoogleTest cases, PostgreSQL's side), the pairing API's
# contract against zq-desk on PostgreSQL, and two instances behind nginx
# under load with one killed.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ZQ_ROOT"
b=$ZQ_BUILD/test-linux
mkdir -p "$ZQ_RESULTS"
rc=0
pg=$(mktemp -d /tmp/zq-pg-XXXXXX)
trap 'python3 tests/desk/pg_temp.py stop "$pg"; rm -rf "$pg"' EXIT
uri=$(python3 tests/desk/pg_temp.py start "$pg")
ZQ_TEST_POSTGRES=$uri "$b/tests/desk/zq_desk_tests" --gtest_filter='Stores/StoreContract.*/postgres:PostgresInstances.*' \
  --gtest_output=xml:"$ZQ_RESULTS/desk-store-postgres.xml" --gtest_brief=1 || rc=1
python3 tests/desk/contract.py --build "$b" --results "$ZQ_RESULTS" --postgres || rc=1
python3 tests/desk/scale.py --build "$b" --results "$ZQ_RESULTS" || rc=1
exit $rc
