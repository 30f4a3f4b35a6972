-- The import's own tables, apart from the collection: versioned raw source records (insert-only),
-- one row per source key describing its latest start, and the import runs. Re-runnable.

CREATE TABLE IF NOT EXISTS source_records (
    source        text        NOT NULL,
    source_id     text        NOT NULL,
    version       int         NOT NULL DEFAULT 1,
    raw           jsonb       NOT NULL,
    raw_sha256    text        NOT NULL,
    import_run_id uuid        NOT NULL,
    row_no        bigint,
    work_id       uuid,
    held_reason   text,
    imported_at   timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (source, source_id, version)
);

CREATE OR REPLACE FUNCTION source_records_insert_only() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    RAISE EXCEPTION 'source_records is insert-only (C1 section 5): % refused', TG_OP;
END
$fn$;

-- The triggers of an earlier layout go, and the one insert-only trigger is made, only when there is
-- something to change: dropping or creating a trigger locks the table against the import's own
-- writers, and this script runs again at every start.
DO $do$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger
               WHERE tgrelid = 'source_records'::regclass
                 AND tgname IN ('source_records_no_update', 'source_records_no_delete')) THEN
        DROP TRIGGER IF EXISTS source_records_no_update ON source_records;
        DROP TRIGGER IF EXISTS source_records_no_delete ON source_records;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'source_records'::regclass AND tgname = 'trg_source_records_insert_only') THEN
        CREATE TRIGGER trg_source_records_insert_only
            BEFORE UPDATE OR DELETE ON source_records
            FOR EACH ROW EXECUTE FUNCTION source_records_insert_only();
    END IF;
END
$do$;

CREATE TABLE IF NOT EXISTS library_sources (
    source         text        PRIMARY KEY,
    name           text        NOT NULL,
    mapping_id     text        NOT NULL,
    mapping_sha256 text        NOT NULL,
    reader_kind    text        NOT NULL,
    location       text        NOT NULL,
    added_at       timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS import_runs (
    id          uuid        PRIMARY KEY,
    source      text        NOT NULL,
    mapping_id  text        NOT NULL,
    location    text        NOT NULL,
    state       text        NOT NULL
                            CHECK (state IN ('reading', 'paused', 'ready', 'applied', 'undone', 'failed')),
    started_at  timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz,
    rows_read   bigint      NOT NULL DEFAULT 0,
    rows_in     bigint      NOT NULL DEFAULT 0,
    rows_held   bigint      NOT NULL DEFAULT 0,
    cursor      jsonb,
    set_id      uuid,
    error       text
);

ALTER TABLE import_runs ADD COLUMN IF NOT EXISTS mapping_sha256 text;
ALTER TABLE import_runs ADD COLUMN IF NOT EXISTS source_sha256 text;
ALTER TABLE import_runs ADD COLUMN IF NOT EXISTS reader_kind_override text;
ALTER TABLE import_runs ADD COLUMN IF NOT EXISTS table_override text;
-- Of the held records, those unchanged since the last bring-in (they keep no reason of their own);
-- null for a run made before it was counted.
ALTER TABLE import_runs ADD COLUMN IF NOT EXISTS rows_unchanged bigint;
