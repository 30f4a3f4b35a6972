-- Facts: the columns every catalogue value and every work needs, the workspace tables of change
-- sets, their undo copies and the receipts, and the functions that choose the value in use of a
-- field and keep a work's row copies in step with its facts.
--
-- Opening a library, bulk staging and the runner host all run this script, sometimes at the same
-- time and while a long apply holds the collection. The whole script is one block so that it runs
-- in one transaction under an advisory lock of its own (concurrent runs queue instead of failing on
-- "tuple concurrently updated"), and a run over a database that already holds this exact text
-- returns before any ALTER TABLE, which would take an exclusive lock on art_works even when it
-- changes nothing and so stall every catalogue read queued behind it. The text's digest is the
-- version: any edit of this file runs again once.
DO $facts$
DECLARE
    version_step constant text := 'facts.sql ' || md5(current_query());
BEGIN
    PERFORM pg_advisory_xact_lock(7106048);

    -- Two tests: the query of the second is planned only once the table is known to exist.
    IF to_regclass('public.layout_steps') IS NOT NULL THEN
        IF EXISTS (SELECT 1 FROM public.layout_steps WHERE step = version_step) THEN
            RETURN;
        END IF;
    END IF;

    -- 1. Works: the columns, and arrival numbers for works made before the column existed.
    CREATE SEQUENCE IF NOT EXISTS art_works_seq;
    ALTER TABLE art_works
        ADD COLUMN IF NOT EXISTS date_text     text,
        ADD COLUMN IF NOT EXISTS rights        text        NOT NULL DEFAULT 'unknown',
        ADD COLUMN IF NOT EXISTS seq           bigint,
        ADD COLUMN IF NOT EXISTS created_at    timestamptz NOT NULL DEFAULT now(),
        ADD COLUMN IF NOT EXISTS withdrawn_at  timestamptz,
        ADD COLUMN IF NOT EXISTS is_repeat     boolean     NOT NULL DEFAULT false,
        ADD COLUMN IF NOT EXISTS has_picture   boolean     NOT NULL DEFAULT false,
        ADD COLUMN IF NOT EXISTS picture_path  text,
        ADD COLUMN IF NOT EXISTS hidden_at     timestamptz,
        ADD COLUMN IF NOT EXISTS hidden_reason text,
        ADD COLUMN IF NOT EXISTS hidden_by     text;
    ALTER TABLE art_works ALTER COLUMN seq SET DEFAULT nextval('art_works_seq');
    IF EXISTS (SELECT 1 FROM art_works WHERE seq IS NULL) THEN
        PERFORM set_config('trezzolane.writer', 'layout', true);
        PERFORM pg_advisory_xact_lock(7106060);
        UPDATE art_works SET seq = nextval('art_works_seq') WHERE seq IS NULL;
    END IF;

    -- 2. One work per source pair, unless the database already holds a doubled pair.
    IF to_regclass('public.idx_art_works_source_source_id') IS NULL
       AND NOT EXISTS (
           SELECT 1 FROM art_works
           WHERE source IS NOT NULL AND source_id IS NOT NULL
           GROUP BY source, source_id HAVING count(*) > 1
       ) THEN
        CREATE UNIQUE INDEX idx_art_works_source_source_id ON art_works (source, source_id);
    END IF;

    CREATE OR REPLACE FUNCTION doubled_source_pairs() RETURNS TABLE (src text, sid text, n bigint)
    LANGUAGE sql STABLE AS $fn$
        SELECT source, source_id, count(*)
        FROM art_works
        WHERE source IS NOT NULL AND source_id IS NOT NULL
        GROUP BY source, source_id
        HAVING count(*) > 1
        ORDER BY source, source_id
    $fn$;

    -- 3. Facts: the run that wrote each, and a work key a set apply may check at the end of a step.
    ALTER TABLE art_facts ADD COLUMN IF NOT EXISTS run_id uuid;
    IF EXISTS (
        SELECT 1 FROM pg_constraint
        WHERE conname = 'art_facts_work_id_fkey' AND conrelid = 'public.art_facts'::regclass
          AND NOT condeferrable
    ) THEN
        ALTER TABLE art_facts ALTER CONSTRAINT art_facts_work_id_fkey DEFERRABLE INITIALLY IMMEDIATE;
    END IF;
    CREATE INDEX IF NOT EXISTS idx_art_facts_run_id ON art_facts (run_id);

    -- 4. The workspace schema: change sets and saved selections.
    CREATE SCHEMA IF NOT EXISTS trezzolane_workspace;

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.staged_sets (
        set_id     uuid        PRIMARY KEY,
        kind       text        NOT NULL CHECK (kind IN ('import', 'runner', 'bulk')),
        label      text        NOT NULL,
        run_id     uuid,
        actor      text        NOT NULL,
        state      text        NOT NULL
                               CHECK (state IN ('filling', 'ready', 'applied', 'undone', 'discarded')),
        created_at timestamptz NOT NULL DEFAULT now(),
        digest     text
    );

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.staged_set_rows (
        set_id      uuid   NOT NULL,
        n           bigint NOT NULL,
        op          text   NOT NULL CHECK (op IN ('add_work', 'fact', 'remove_fact', 'withdraw_work')),
        work_id     uuid   NOT NULL,
        source      text,
        source_id   text,
        field       text,
        value       jsonb,
        source_type text,
        layer       text,
        reference   text,
        confidence  text,
        PRIMARY KEY (set_id, n)
    );
    CREATE INDEX IF NOT EXISTS idx_staged_set_rows_pair
        ON trezzolane_workspace.staged_set_rows (set_id, work_id, field);

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.selections (
        selection_id uuid        PRIMARY KEY,
        filter       jsonb       NOT NULL,
        n            bigint      NOT NULL,
        created_at   timestamptz NOT NULL DEFAULT now()
    );

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.selection_works (
        selection_id uuid NOT NULL,
        work_id      uuid NOT NULL,
        PRIMARY KEY (selection_id, work_id)
    );

    -- 5. Undo copies and receipts.
    CREATE TABLE IF NOT EXISTS trezzolane_workspace.set_undo_facts (
        receipt     text,
        work_id     uuid NOT NULL,
        field       text NOT NULL,
        source_type text,
        layer       text,
        value       jsonb,
        reference   text,
        confidence  text,
        run_id      uuid,
        added_at    timestamptz
    );
    CREATE INDEX IF NOT EXISTS idx_set_undo_facts_receipt ON trezzolane_workspace.set_undo_facts (receipt);
    ALTER TABLE trezzolane_workspace.set_undo_facts ADD COLUMN IF NOT EXISTS added_at timestamptz;
    ALTER TABLE trezzolane_workspace.set_undo_facts DROP CONSTRAINT IF EXISTS set_undo_facts_pkey;
    -- Two shapes of one origin in different layers are both kept.
    CREATE UNIQUE INDEX IF NOT EXISTS set_undo_facts_shape
        ON trezzolane_workspace.set_undo_facts (receipt, work_id, field, source_type, coalesce(layer, ''));

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.set_undo_works (
        receipt        text    NOT NULL,
        work_id        uuid    NOT NULL,
        existed        boolean NOT NULL,
        title          text,
        artist_display text,
        date_text      text,
        license        text,
        rights         text,
        withdrawn_at   timestamptz,
        is_active      boolean,
        source         text,
        source_id      text,
        PRIMARY KEY (receipt, work_id)
    );

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.receipts (
        receipt         text        PRIMARY KEY,
        kind            text        NOT NULL,
        set_id          uuid,
        label           text,
        actor           text        NOT NULL,
        applied_at      timestamptz NOT NULL DEFAULT now(),
        works_added     bigint      NOT NULL DEFAULT 0,
        works_withdrawn bigint      NOT NULL DEFAULT 0,
        facts_written   bigint      NOT NULL DEFAULT 0,
        facts_removed   bigint      NOT NULL DEFAULT 0,
        elapsed_ms      bigint      NOT NULL DEFAULT 0,
        undone_at       timestamptz
    );

    -- 6. The value in use of a field, and the row copies that follow it.
    CREATE OR REPLACE FUNCTION fact_in_use(p_work uuid, p_field text)
    RETURNS TABLE (field text, value jsonb, source_type text, layer text, reference text,
                   confidence text, added_at timestamptz, run_id uuid, origin text)
    LANGUAGE sql STABLE AS $fn$
        SELECT f.field, f.value, f.source_type, f.layer, f.reference, f.confidence, f.added_at, f.run_id,
               CASE
                   WHEN f.source_type = 'curator'
                        OR (f.source_type = 'derived' AND f.layer = 'curator-override') THEN 'curator'
                   WHEN f.source_type IN ('museum', 'internet') THEN f.source_type
                   ELSE 'measured'
               END
        FROM art_facts f
        WHERE f.work_id = p_work AND f.field = p_field
        ORDER BY CASE
                     WHEN f.source_type = 'curator'
                          OR (f.source_type = 'derived' AND f.layer = 'curator-override') THEN 0
                     WHEN f.source_type = 'museum' THEN 1
                     WHEN f.source_type = 'internet' THEN 2
                     ELSE 3
                 END,
                 f.added_at DESC,
                 f.id DESC
        LIMIT 1
    $fn$;

    CREATE TABLE IF NOT EXISTS art_work_catalogue_values (
        work_id uuid NOT NULL REFERENCES art_works (id),
        field   text NOT NULL CHECK (field IN ('title', 'artist_display', 'date_text', 'license', 'rights')),
        value   text,
        PRIMARY KEY (work_id, field)
    );

    CREATE OR REPLACE FUNCTION work_row_field_value(p_work uuid, p_field text) RETURNS text
    LANGUAGE sql STABLE AS $fn$
        SELECT CASE p_field
                   WHEN 'title' THEN w.title
                   WHEN 'artist_display' THEN w.artist_display
                   WHEN 'date_text' THEN w.date_text
                   WHEN 'license' THEN w.license
                   WHEN 'rights' THEN w.rights
               END
        FROM art_works w
        WHERE w.id = p_work
    $fn$;

    -- Called before the first fact of a field is written, so the value the row carried survives.
    CREATE OR REPLACE FUNCTION capture_catalogue_value(p_work uuid, p_field text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF p_field NOT IN ('title', 'artist_display', 'date_text', 'license', 'rights') THEN
            RETURN;
        END IF;
        IF EXISTS (SELECT 1 FROM art_facts f WHERE f.work_id = p_work AND f.field = p_field) THEN
            RETURN;
        END IF;
        INSERT INTO art_work_catalogue_values (work_id, field, value)
        VALUES (p_work, p_field, work_row_field_value(p_work, p_field))
        ON CONFLICT (work_id, field) DO NOTHING;
    END
    $fn$;

    CREATE TABLE IF NOT EXISTS layout_steps (
        step    text        PRIMARY KEY,
        done_at timestamptz NOT NULL DEFAULT now()
    );

    IF NOT EXISTS (SELECT 1 FROM layout_steps WHERE step = 'catalogue_values_backfill') THEN
        INSERT INTO art_work_catalogue_values (work_id, field, value)
        SELECT w.id, v.field, v.value
        FROM art_works w
        CROSS JOIN LATERAL (VALUES ('title', w.title),
                                   ('artist_display', w.artist_display),
                                   ('date_text', w.date_text),
                                   ('license', w.license),
                                   ('rights', w.rights)) AS v (field, value)
        WHERE v.value IS NOT NULL
          AND NOT (v.field = 'rights' AND v.value = 'unknown')
          AND NOT EXISTS (SELECT 1 FROM art_facts f WHERE f.work_id = w.id AND f.field = v.field)
        ON CONFLICT (work_id, field) DO NOTHING;
        INSERT INTO layout_steps (step) VALUES ('catalogue_values_backfill');
    END IF;

    CREATE OR REPLACE FUNCTION fields_without_origin() RETURNS bigint
    LANGUAGE sql STABLE AS $fn$
        SELECT count(*)
        FROM art_works w
        CROSS JOIN LATERAL (VALUES ('title', w.title),
                                   ('artist_display', w.artist_display),
                                   ('date_text', w.date_text),
                                   ('license', w.license),
                                   ('rights', w.rights)) AS v (field, value)
        WHERE v.value IS NOT NULL
          AND NOT (v.field = 'rights' AND v.value = 'unknown')
          AND NOT EXISTS (SELECT 1 FROM art_facts f WHERE f.work_id = w.id AND f.field = v.field)
    $fn$;

    CREATE OR REPLACE FUNCTION sync_work_row(p_work uuid) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        PERFORM set_config('trezzolane.writer', 'sync_work_row', true);
        UPDATE art_works w SET
            title = coalesce((SELECT u.value #>> '{}' FROM fact_in_use(p_work, 'title') u),
                             (SELECT c.value FROM art_work_catalogue_values c
                              WHERE c.work_id = p_work AND c.field = 'title')),
            artist_display = coalesce((SELECT u.value #>> '{}' FROM fact_in_use(p_work, 'artist_display') u),
                                      (SELECT c.value FROM art_work_catalogue_values c
                                       WHERE c.work_id = p_work AND c.field = 'artist_display')),
            date_text = coalesce((SELECT u.value #>> '{}' FROM fact_in_use(p_work, 'date_text') u),
                                 (SELECT c.value FROM art_work_catalogue_values c
                                  WHERE c.work_id = p_work AND c.field = 'date_text')),
            license = coalesce((SELECT u.value #>> '{}' FROM fact_in_use(p_work, 'license') u),
                               (SELECT c.value FROM art_work_catalogue_values c
                                WHERE c.work_id = p_work AND c.field = 'license')),
            rights = coalesce((SELECT u.value #>> '{}' FROM fact_in_use(p_work, 'rights') u),
                              (SELECT c.value FROM art_work_catalogue_values c
                               WHERE c.work_id = p_work AND c.field = 'rights'),
                              'unknown'),
            updated_at = now()
        WHERE w.id = p_work;
    END
    $fn$;

    -- The touched works' facts of the five fields are ordered once for the whole set, reading
    -- only the facts of those works.
    CREATE OR REPLACE FUNCTION fact_pivot_of_set(p_set uuid, p_added_only boolean)
    RETURNS TABLE (work_id uuid, title text, artist_display text, date_text text, license text, rights text)
    LANGUAGE sql STABLE AS $fn$
        WITH touched AS (
            SELECT DISTINCT r.work_id
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set
              AND (r.op = 'add_work'
                   OR (NOT p_added_only
                       AND (r.op = 'withdraw_work'
                            OR (r.op IN ('fact', 'remove_fact')
                                AND r.field IN ('title', 'artist_display', 'date_text', 'license', 'rights')))))
        ),
        ranked AS (
            SELECT f.work_id, f.field, f.value #>> '{}' AS text_value,
                   row_number() OVER (
                       PARTITION BY f.work_id, f.field
                       ORDER BY CASE
                                    WHEN f.source_type = 'curator'
                                         OR (f.source_type = 'derived' AND f.layer = 'curator-override') THEN 0
                                    WHEN f.source_type = 'museum' THEN 1
                                    WHEN f.source_type = 'internet' THEN 2
                                    ELSE 3
                                END,
                                f.added_at DESC,
                                f.id DESC) AS rank
            FROM touched t
            JOIN art_facts f ON f.work_id = t.work_id
            WHERE f.field IN ('title', 'artist_display', 'date_text', 'license', 'rights')
        )
        SELECT r.work_id,
               max(r.text_value) FILTER (WHERE r.field = 'title'),
               max(r.text_value) FILTER (WHERE r.field = 'artist_display'),
               max(r.text_value) FILTER (WHERE r.field = 'date_text'),
               max(r.text_value) FILTER (WHERE r.field = 'license'),
               max(r.text_value) FILTER (WHERE r.field = 'rights')
        FROM ranked r
        WHERE r.rank = 1
        GROUP BY r.work_id
    $fn$;

    -- Runs inside set_apply, under the writer token its caller claimed.
    CREATE OR REPLACE FUNCTION sync_work_rows_of_set(p_set uuid) RETURNS void
    LANGUAGE sql AS $fn$
        WITH pivot AS (
            SELECT * FROM fact_pivot_of_set(p_set, false)
        ),
        captured AS (
            SELECT c.work_id,
                   max(c.value) FILTER (WHERE c.field = 'title') AS title,
                   max(c.value) FILTER (WHERE c.field = 'artist_display') AS artist_display,
                   max(c.value) FILTER (WHERE c.field = 'date_text') AS date_text,
                   max(c.value) FILTER (WHERE c.field = 'license') AS license,
                   max(c.value) FILTER (WHERE c.field = 'rights') AS rights
            FROM art_work_catalogue_values c
            JOIN pivot p ON p.work_id = c.work_id
            GROUP BY c.work_id
        ),
        removed AS (
            SELECT DISTINCT r.work_id, r.field
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set AND r.op = 'remove_fact'
        ),
        added AS (
            SELECT DISTINCT r.work_id
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set AND r.op = 'add_work'
        ),
        computed AS (
            SELECT p.work_id,
                   coalesce(p.title, c.title,
                            CASE WHEN EXISTS (SELECT 1 FROM removed x WHERE x.work_id = p.work_id AND x.field = 'title')
                                 THEN NULL ELSE w.title END) AS title,
                   coalesce(p.artist_display, c.artist_display,
                            CASE WHEN EXISTS (SELECT 1 FROM removed x
                                              WHERE x.work_id = p.work_id AND x.field = 'artist_display')
                                 THEN NULL ELSE w.artist_display END) AS artist_display,
                   coalesce(p.date_text, c.date_text,
                            CASE WHEN EXISTS (SELECT 1 FROM removed x WHERE x.work_id = p.work_id AND x.field = 'date_text')
                                 THEN NULL ELSE w.date_text END) AS date_text,
                   coalesce(p.license, c.license,
                            CASE WHEN EXISTS (SELECT 1 FROM removed x WHERE x.work_id = p.work_id AND x.field = 'license')
                                 THEN NULL ELSE w.license END) AS license,
                   coalesce(p.rights, c.rights,
                            CASE WHEN EXISTS (SELECT 1 FROM removed x WHERE x.work_id = p.work_id AND x.field = 'rights')
                                 THEN NULL ELSE w.rights END,
                            'unknown') AS rights,
                   a.work_id IS NOT NULL AS is_added
            FROM pivot p
            JOIN art_works w ON w.id = p.work_id
            LEFT JOIN captured c ON c.work_id = p.work_id
            LEFT JOIN added a ON a.work_id = p.work_id
        )
        UPDATE art_works w SET
            title = x.title,
            artist_display = x.artist_display,
            date_text = x.date_text,
            license = x.license,
            rights = x.rights,
            updated_at = now()
        FROM computed x
        WHERE w.id = x.work_id
          AND (NOT x.is_added
               OR (w.title, w.artist_display, w.date_text, w.license, w.rights)
                  IS DISTINCT FROM (x.title, x.artist_display, x.date_text, x.license, x.rights))
    $fn$;

    -- 7. Review bookkeeping of change sets.
    ALTER TABLE trezzolane_workspace.staged_sets
        ADD COLUMN IF NOT EXISTS plan_hash     text,
        ADD COLUMN IF NOT EXISTS plan_event_id bigint;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.large_set_at() RETURNS bigint
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 100000::bigint $fn$;

    INSERT INTO layout_steps (step) VALUES (version_step) ON CONFLICT (step) DO NOTHING;
END
$facts$;
