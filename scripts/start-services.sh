#!/usr/bin/env bash
# Starts Debian's PostgreSQL cluster (the "beside" server of the tests) and makes sure the test role
# exists with the password the tests are given. Run as root.
set -euo pipefail

major=15
exec 9>/var/lock/trezzolane-services.lock
flock 9
if ! pg_lsclusters -h 2>/dev/null | awk '{print $1" "$2}' | grep -qx "$major main"; then
    pg_createcluster "$major" main >/dev/null 9>&-
fi
if ! pg_lsclusters -h | awk -v m="$major" '$1==m && $2=="main" {print $4}' | grep -qx online; then
    # The server must not inherit the lock: it would hold it for as long as it runs.
    pg_ctlcluster "$major" main start 9>&-
fi

user=${TC_TEST_PG_USER:-tc_test}
password=${TC_TEST_PG_PASSWORD:-tc-test-password}
runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 -v user="$user" -v password="$password" <<'SQL'
SELECT format('CREATE ROLE %I LOGIN CREATEDB CREATEROLE', :'user')
WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'user') \gexec
SELECT format('ALTER ROLE %I LOGIN CREATEDB CREATEROLE PASSWORD %L', :'user', :'password') \gexec
-- DROP DATABASE ... WITH (FORCE) must also end an autovacuum worker that happens to be in the
-- test's database; that needs pg_signal_backend.
SELECT format('GRANT pg_signal_backend TO %I', :'user') \gexec
SQL
echo "services: PostgreSQL $major main is online; role $user is ready"
