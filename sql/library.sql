-- The works and their facts, the audit list and the library's level table. A work's text fields are
-- copies that follow the facts in use; every value with its origin is a fact. An existing table keeps
-- its columns: only missing objects are added.

CREATE TABLE IF NOT EXISTS art_works (
    id                uuid             PRIMARY KEY,
    title             text,
    artist_display    text,
    source            text,
    source_id         text,
    license           text,
    is_active         boolean          NOT NULL DEFAULT false,
    image_width_px    integer,
    image_height_px   integer,
    mood_tags         text[],
    updated_at        timestamptz      NOT NULL DEFAULT now(),
    r2_key            text,
    aspect_ratio      double precision,
    source_url        text,
    rights_tier       text,
    tenant_id         uuid,
    visual_complexity integer,
    artist_id         uuid
);

CREATE INDEX IF NOT EXISTS idx_art_works_source ON art_works (source);

CREATE SEQUENCE IF NOT EXISTS art_facts_id_seq;

CREATE TABLE IF NOT EXISTS art_facts (
    id          bigint      PRIMARY KEY DEFAULT nextval('art_facts_id_seq'),
    work_id     uuid        NOT NULL,
    field       text        NOT NULL,
    value       jsonb       NOT NULL,
    source_type text        NOT NULL,
    reference   text,
    confidence  text,
    layer       text        NOT NULL,
    added_at    timestamptz NOT NULL DEFAULT now(),
    UNIQUE (work_id, field, source_type, layer)
);

ALTER SEQUENCE art_facts_id_seq OWNED BY art_facts.id;

CREATE INDEX IF NOT EXISTS idx_art_facts_field ON art_facts (field);

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint
        WHERE conname = 'art_facts_work_id_fkey' AND conrelid = 'art_facts'::regclass
    ) THEN
        ALTER TABLE art_facts ADD CONSTRAINT art_facts_work_id_fkey
            FOREIGN KEY (work_id) REFERENCES art_works (id);
    END IF;
END
$$;

-- trezzolane_require_writer comes from the archive script, which runs first.
DROP TRIGGER IF EXISTS art_works_writer_only ON art_works;
CREATE TRIGGER art_works_writer_only BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON art_works
    FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_require_writer();
DROP TRIGGER IF EXISTS art_facts_writer_only ON art_facts;
CREATE TRIGGER art_facts_writer_only BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON art_facts
    FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_require_writer();

-- The audit list: the short, readable account of what was done to the collection, beside the full
-- archive. The writers append to it; an existing table is not altered.
CREATE TABLE IF NOT EXISTS collection_app_audit (
    id          uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    occurred_at timestamptz NOT NULL DEFAULT now(),
    action      text        NOT NULL,
    work_id     uuid,
    field       text,
    old_value   text,
    new_value   text
);
CREATE INDEX IF NOT EXISTS idx_collection_app_audit_occurred
    ON collection_app_audit (occurred_at DESC);

-- The levels this library was saved at, one row per level any version of the program recorded.
-- Opening checks the highest before it runs these scripts, and records its own after them.
CREATE TABLE IF NOT EXISTS collection_library_level (
    level      integer     PRIMARY KEY,
    written_by text        NOT NULL,
    written_at timestamptz NOT NULL DEFAULT now()
);
