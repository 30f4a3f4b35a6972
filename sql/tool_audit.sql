-- The audit table as the command-line tool's migrate makes it: the table only. Opening a library
-- (library.sql) makes the same table with its index on occurred_at; neither drops or alters the
-- other's objects.
CREATE TABLE IF NOT EXISTS collection_app_audit (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    occurred_at timestamptz NOT NULL DEFAULT now(),
    action      text NOT NULL,
    work_id     uuid,
    field       text,
    old_value   text,
    new_value   text
);
