-- The record of runner runs: the runs, their works, every network request a runner made through the
-- host, the costs a run started with, what it spent, and the runners allowed to use the internet. A
-- run never writes the collection: its answers go into a staged set of the workspace. Every
-- statement only adds what is missing, so the runner host sends this script again before a run.

-- Starts and resumes send this script while others may be sending it too: the batch runs in one
-- transaction, and the lock every schema script takes makes concurrent sends queue instead of
-- failing on a type or table created at the same moment.
SELECT pg_advisory_xact_lock(7106048);

CREATE TABLE IF NOT EXISTS runner_runs (
    id             uuid        PRIMARY KEY,
    runner         text        NOT NULL,
    runner_version text        NOT NULL,
    scope          jsonb       NOT NULL,
    state          text        NOT NULL
                               CHECK (state IN ('running', 'paused', 'ready', 'applied', 'undone',
                                                'stopped', 'failed')),
    total          bigint      NOT NULL DEFAULT 0,
    done           bigint      NOT NULL DEFAULT 0,
    failed         bigint      NOT NULL DEFAULT 0,
    started_at     timestamptz NOT NULL DEFAULT now(),
    finished_at    timestamptz,
    set_id         uuid,
    network        text        NOT NULL
);

CREATE TABLE IF NOT EXISTS runner_run_items (
    run_id  uuid NOT NULL,
    work_id uuid NOT NULL,
    state   text NOT NULL CHECK (state IN ('pending', 'done', 'failed')),
    reason  text,
    PRIMARY KEY (run_id, work_id)
);

-- Each window reads the run's next pending works through this index.
CREATE INDEX IF NOT EXISTS idx_runner_run_items_pending ON runner_run_items (run_id, state);

CREATE TABLE IF NOT EXISTS runner_net_log (
    id      bigserial   PRIMARY KEY,
    run_id  uuid        NOT NULL,
    runner  text        NOT NULL,
    work_id uuid,
    method  text        NOT NULL,
    url     text        NOT NULL,
    host    text        NOT NULL,
    allowed boolean     NOT NULL,
    status  integer,
    reason  text,
    bytes   bigint,
    at      timestamptz NOT NULL DEFAULT now()
);

-- The run's count of allowed requests and the list of its refused ones.
CREATE INDEX IF NOT EXISTS idx_runner_net_log_run ON runner_net_log (run_id, allowed);

CREATE TABLE IF NOT EXISTS runner_run_costs (
    run_id            uuid             PRIMARY KEY,
    cost_per_work_usd double precision NOT NULL,
    cost_cap_usd      double precision,
    estimate_usd      double precision NOT NULL
);

CREATE TABLE IF NOT EXISTS runner_spend (
    run_id    uuid             NOT NULL,
    work_id   uuid             NOT NULL,
    spent_usd double precision NOT NULL CHECK (spent_usd >= 0),
    reported  boolean          NOT NULL,
    at        timestamptz      NOT NULL DEFAULT now(),
    PRIMARY KEY (run_id, work_id)
);

CREATE TABLE IF NOT EXISTS runner_permissions (
    runner     text        PRIMARY KEY,
    hosts      text[]      NOT NULL,
    program    text        NOT NULL,
    allowed_at timestamptz NOT NULL DEFAULT now()
);
