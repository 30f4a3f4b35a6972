-- Facts: the columns every catalogue value and every work needs, the workspace tables (change sets,
-- their undo copies and the receipts, single staged changes and promotion snapshots), and the
-- functions that choose the value in use of a field and keep a work's row copies in step with its
-- facts.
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

    -- One work per source pair, unless the database holds a doubled pair. This runs at every open,
    -- before the version test: a library opened while it held doubles gets the index at the first
    -- open after they were cleaned up. With the index in place it costs one catalogue lookup; the
    -- index build takes a SHARE lock, which readers of the collection pass.
    IF to_regclass('public.idx_art_works_source_source_id') IS NULL THEN
        IF NOT EXISTS (
            SELECT 1 FROM art_works
            WHERE source IS NOT NULL AND source_id IS NOT NULL
            GROUP BY source, source_id HAVING count(*) > 1
        ) THEN
            CREATE UNIQUE INDEX idx_art_works_source_source_id ON art_works (source, source_id);
        END IF;
    END IF;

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

    -- 2. The doubled source pairs that keep the unique index away (the index is made above, before
    --    the version test).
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

    -- The curator's single staged changes (open while promoted_at is null) and the snapshots
    -- promotions leave for their rollback.
    CREATE TABLE IF NOT EXISTS trezzolane_workspace.staged_changes (
        seq          bigserial   PRIMARY KEY,
        workspace_id text        NOT NULL,
        staged_at    timestamptz NOT NULL DEFAULT now(),
        target_key   text        NOT NULL,
        change       jsonb       NOT NULL,
        promoted_at  timestamptz,
        receipt      text
    );
    CREATE INDEX IF NOT EXISTS idx_staged_open
        ON trezzolane_workspace.staged_changes (workspace_id) WHERE promoted_at IS NULL;
    -- Staging replaces the open change of one key: found through the key, never by a walk over every
    -- open change of the workspace (a chunk of 20,000 licences would otherwise stage in quadratic time).
    CREATE INDEX IF NOT EXISTS idx_staged_open_key
        ON trezzolane_workspace.staged_changes (workspace_id, target_key) WHERE promoted_at IS NULL;

    CREATE TABLE IF NOT EXISTS trezzolane_workspace.snapshots (
        id             text        PRIMARY KEY,
        created_at     timestamptz NOT NULL DEFAULT now(),
        plan_hash      text        NOT NULL,
        rows           jsonb       NOT NULL,
        rolled_back_at timestamptz
    );

    -- Bulk staging writes a set's rows inside the database: the fill reads art_works to skip works
    -- that no longer exist while it writes the staging table, all in one statement.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.bulk_fill(p_set uuid, p_selection uuid, p_field text,
                                                              p_value jsonb, p_reference text)
    RETURNS bigint LANGUAGE sql AS $fn$
        WITH written AS (
            INSERT INTO trezzolane_workspace.staged_set_rows
                (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence)
            SELECT p_set, row_number() OVER (ORDER BY s.work_id), 'fact', s.work_id, p_field, p_value,
                   'curator', 'curator', p_reference, 'validated'
            FROM trezzolane_workspace.selection_works s
            WHERE s.selection_id = p_selection
              AND EXISTS (SELECT 1 FROM art_works w WHERE w.id = s.work_id)
            RETURNING 1
        )
        SELECT count(*) FROM written
    $fn$;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.bulk_fill_withdraw(p_set uuid, p_selection uuid,
                                                                       p_reason text)
    RETURNS bigint LANGUAGE sql AS $fn$
        WITH written AS (
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, reference)
            SELECT p_set, row_number() OVER (ORDER BY s.work_id), 'withdraw_work', s.work_id, p_reason
            FROM trezzolane_workspace.selection_works s
            WHERE s.selection_id = p_selection
              AND EXISTS (SELECT 1 FROM art_works w WHERE w.id = s.work_id)
            RETURNING 1
        )
        SELECT count(*) FROM written
    $fn$;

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

    -- The rows of a set that its apply, or the undo of that apply, leaves as they are (see
    -- set_rows_held), noted for the length of that one transaction: every step of the apply
    -- and of the helpers it calls passes over them. Never seen outside it, so never logged.
    CREATE UNLOGGED TABLE IF NOT EXISTS trezzolane_workspace.set_rows_kept (
        set_id uuid   NOT NULL,
        n      bigint NOT NULL,
        PRIMARY KEY (set_id, n)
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
    -- Where an apply's own events lie, as written in its transaction: its first and last event id
    -- and how many it wrote (none on receipts of other kinds and older ones).
    ALTER TABLE trezzolane_workspace.receipts ADD COLUMN IF NOT EXISTS first_event bigint;
    ALTER TABLE trezzolane_workspace.receipts ADD COLUMN IF NOT EXISTS last_event bigint;
    ALTER TABLE trezzolane_workspace.receipts ADD COLUMN IF NOT EXISTS events bigint;
    -- What an apply did to collections and release files, as lines the History screen shows (a JSON
    -- array of texts; none when it did nothing of the kind).
    ALTER TABLE trezzolane_workspace.receipts ADD COLUMN IF NOT EXISTS did jsonb;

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
        field   text NOT NULL CHECK (field IN ('title', 'artist_display', 'date_text', 'license', 'rights',
                                           'picture_path')),
        value   text,
        PRIMARY KEY (work_id, field)
    );
    -- The picture path follows its facts like the five catalogue fields; a library made before keeps
    -- the shorter list until this runs.
    ALTER TABLE art_work_catalogue_values DROP CONSTRAINT IF EXISTS art_work_catalogue_values_field_check;
    ALTER TABLE art_work_catalogue_values ADD CONSTRAINT art_work_catalogue_values_field_check
        CHECK (field IN ('title', 'artist_display', 'date_text', 'license', 'rights', 'picture_path'));

    CREATE OR REPLACE FUNCTION work_row_field_value(p_work uuid, p_field text) RETURNS text
    LANGUAGE sql STABLE AS $fn$
        SELECT CASE p_field
                   WHEN 'title' THEN w.title
                   WHEN 'artist_display' THEN w.artist_display
                   WHEN 'date_text' THEN w.date_text
                   WHEN 'license' THEN w.license
                   WHEN 'rights' THEN w.rights
                   WHEN 'picture_path' THEN w.picture_path
               END
        FROM art_works w
        WHERE w.id = p_work
    $fn$;

    -- Called before the first fact of a field is written, so the value the row carried survives.
    CREATE OR REPLACE FUNCTION capture_catalogue_value(p_work uuid, p_field text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF p_field NOT IN ('title', 'artist_display', 'date_text', 'license', 'rights', 'picture_path') THEN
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

    -- The picture columns of the given works from their picture facts: the path in use is the fact in
    -- use, else the value the row carried before its first picture fact; a work with neither keeps
    -- the path it has (written by no fact). A changed path counts as a picture until its file is
    -- looked for (the program looks after every apply and undo) and forgets the size measured for
    -- the old picture; an unchanged path keeps what the last look found, and no path is no picture.
    CREATE OR REPLACE FUNCTION sync_picture_rows(p_works uuid[]) RETURNS void
    LANGUAGE sql AS $fn$
        WITH touched AS (
            SELECT DISTINCT t.work_id FROM unnest(p_works) AS t (work_id)
        ),
        computed AS (
            SELECT w.id AS work_id,
                   CASE WHEN u.field IS NOT NULL THEN nullif(btrim(u.value #>> '{}'), '')
                        WHEN c.work_id IS NOT NULL THEN c.value
                        ELSE w.picture_path END AS path
            FROM touched t
            JOIN art_works w ON w.id = t.work_id
            LEFT JOIN LATERAL fact_in_use(t.work_id, 'picture_path') u ON true
            LEFT JOIN art_work_catalogue_values c ON c.work_id = t.work_id AND c.field = 'picture_path'
        )
        UPDATE art_works w SET
            picture_path = x.path,
            has_picture = CASE WHEN w.picture_path IS NOT DISTINCT FROM x.path THEN w.has_picture AND x.path IS NOT NULL
                               ELSE x.path IS NOT NULL END,
            image_width_px = CASE WHEN w.picture_path IS NOT DISTINCT FROM x.path THEN w.image_width_px END,
            image_height_px = CASE WHEN w.picture_path IS NOT DISTINCT FROM x.path THEN w.image_height_px END,
            updated_at = now()
        FROM computed x
        WHERE w.id = x.work_id
          AND (w.picture_path IS DISTINCT FROM x.path OR (x.path IS NULL AND w.has_picture))
    $fn$;

    -- The works whose picture facts a set writes or removes (a work the set adds has no picture but
    -- through them), in one statement.
    CREATE OR REPLACE FUNCTION sync_picture_rows_of_set(p_set uuid) RETURNS void
    LANGUAGE sql AS $fn$
        SELECT sync_picture_rows(coalesce(array_agg(DISTINCT r.work_id), '{}'))
        FROM trezzolane_workspace.staged_set_rows r
        WHERE r.set_id = p_set AND r.op IN ('fact', 'remove_fact') AND r.field = 'picture_path'
          AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set AND k.n = r.n)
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
        PERFORM sync_picture_rows(ARRAY[p_work]);
    END
    $fn$;

    -- The touched works' facts of the five fields are ordered once for the whole set, reading
    -- only the facts of those works. Rows the apply leaves as they are touch nothing.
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
                                AND r.field IN ('title', 'artist_display', 'date_text', 'license', 'rights')
                                AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k
                                                WHERE k.set_id = p_set AND k.n = r.n)))))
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
              AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set AND k.n = r.n)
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

    -- A table a change grows past what its recorded figures say is analysed inside the change,
    -- before the change plans on it (ANALYZE counts the transaction's own new rows). The figures
    -- can say nothing at all: an undo empties the tables and the vacuum after it records them
    -- empty, and when a reader keeps the vacuum from cutting off the emptied pages the planner
    -- reads every row added since as no row. It then probes the works by any index that holds
    -- their key, and the key check of each new fact scans a whole index. Not while an index of the
    -- table is being built concurrently: that build waits for this transaction, and the analyse
    -- would wait for the build. Gives whether it analysed.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.outgrown_at() RETURNS bigint
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 1000::bigint $fn$;

    -- Whether another session builds an index of the table concurrently. Between its steps a
    -- REINDEX CONCURRENTLY is missing from the progress view while it still holds its lock on the
    -- table and waits for the transactions that began before the step, so its lock tells as well.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.index_build_running(p_table regclass) RETURNS boolean
    LANGUAGE sql STABLE AS $fn$
        SELECT EXISTS (
                   SELECT 1 FROM pg_stat_progress_create_index p
                   WHERE p.datid = (SELECT d.oid FROM pg_database d WHERE d.datname = current_database())
                     AND p.relid = p_table)
               OR EXISTS (
                   SELECT 1 FROM pg_locks l
                   JOIN pg_stat_activity a ON a.pid = l.pid
                   WHERE l.locktype = 'relation' AND l.relation = p_table AND l.granted
                     AND l.mode = 'ShareUpdateExclusiveLock' AND l.pid <> pg_backend_pid()
                     AND l.database = (SELECT d.oid FROM pg_database d WHERE d.datname = current_database())
                     AND a.query ~* '^\s*(REINDEX|CREATE\s+(UNIQUE\s+)?INDEX)')
    $fn$;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.analyze_if_outgrown(p_table regclass, p_written bigint)
    RETURNS boolean LANGUAGE plpgsql AS $fn$
    DECLARE
        v_recorded double precision;
    BEGIN
        SELECT greatest(c.reltuples, 0) INTO v_recorded FROM pg_class c WHERE c.oid = p_table;
        IF p_written < trezzolane_workspace.outgrown_at() OR p_written < v_recorded / 5 THEN
            RETURN false;
        END IF;
        IF trezzolane_workspace.index_build_running(p_table) THEN
            RETURN false;
        END IF;
        EXECUTE format('ANALYZE %s', p_table);
        RETURN true;
    END
    $fn$;

    -- Fingerprints of a set. Each line's MD5 is read as two signed 64-bit halves and the halves
    -- are summed as exact decimals: order-independent without sorting the rows, and unlike an
    -- exclusive or two equal lines do not cancel. An empty set sums to empty texts: md5('::0').
    CREATE OR REPLACE FUNCTION trezzolane_workspace.staged_set_digest(p_set_id uuid) RETURNS text
    LANGUAGE sql STABLE AS $fn$
        WITH lines AS (
            SELECT md5(CASE r.op
                           WHEN 'add_work' THEN concat_ws('|', 'add_work', r.work_id::text, r.source, r.source_id)
                           WHEN 'withdraw_work' THEN concat_ws('|', 'withdraw_work', r.work_id::text, r.reference)
                           ELSE concat_ws('|', r.op, r.work_id::text, r.field, r.value::text, r.source_type,
                                          r.layer, r.reference, r.confidence)
                       END) AS h
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id
        )
        SELECT md5(coalesce(sum(('x' || substr(h, 1, 16))::bit(64)::bigint::numeric)::text, '') || ':'
                   || coalesce(sum(('x' || substr(h, 17, 16))::bit(64)::bigint::numeric)::text, '') || ':'
                   || count(*)::text)
        FROM lines
    $fn$;

    -- What the pairs the set touches hold now, every origin and layer: all that decides whether a
    -- row of the set changes anything (set_rows_held), so a review and its apply agree.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_state_digest(p_set_id uuid) RETURNS text
    LANGUAGE sql STABLE AS $fn$
        WITH pairs AS (
            SELECT DISTINCT r.work_id, r.field
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op IN ('fact', 'remove_fact')
              AND EXISTS (SELECT 1 FROM art_works w WHERE w.id = r.work_id)
        ),
        lines AS (
            SELECT md5(concat_ws('|', f.work_id::text, f.field, f.source_type, f.layer, f.value::text,
                                 coalesce(f.run_id::text, ''), quote_nullable(f.reference),
                                 quote_nullable(f.confidence))) AS h
            FROM pairs p
            JOIN art_facts f ON f.work_id = p.work_id AND f.field = p.field
        )
        SELECT md5(coalesce(sum(('x' || substr(h, 1, 16))::bit(64)::bigint::numeric)::text, '') || ':'
                   || coalesce(sum(('x' || substr(h, 17, 16))::bit(64)::bigint::numeric)::text, '') || ':'
                   || count(*)::text)
        FROM lines
    $fn$;

    -- Each "fact" and "remove_fact" row of a set against what the collection holds now: whether its
    -- shape holds a value (for a removal: whether its work and field hold any), and whether the row
    -- changes nothing, the one test the review counts by and the apply writes by. A "fact" row changes
    -- nothing when its shape (work, field, origin, layer) already holds exactly its value, reference
    -- and confidence; when the set lists a shape more than once its last row is the one that lands,
    -- so every row of the shape changes nothing when that last row does. A "remove_fact" row changes
    -- nothing when its work and field hold no value and get none from the set.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_rows_held(p_set_id uuid)
    RETURNS TABLE (n bigint, op text, held boolean, unchanged boolean) LANGUAGE sql STABLE AS $fn$
        WITH facts AS MATERIALIZED (
            SELECT r.n, r.work_id, r.field, r.source_type, r.layer, f.id IS NOT NULL AS held,
                   f.id IS NOT NULL
                   AND (f.value, f.reference, f.confidence) IS NOT DISTINCT FROM (r.value, r.reference, r.confidence)
                       AS same
            FROM trezzolane_workspace.staged_set_rows r
            LEFT JOIN art_facts f ON f.work_id = r.work_id AND f.field = r.field AND f.source_type = r.source_type
                                 AND f.layer = r.layer
            WHERE r.set_id = p_set_id AND r.op = 'fact'
        ),
        kept_shapes AS (
            SELECT l.work_id, l.field, l.source_type, l.layer
            FROM facts l
            WHERE l.same
              AND NOT EXISTS (SELECT 1 FROM facts y
                              WHERE y.work_id = l.work_id AND y.field = l.field AND y.source_type = l.source_type
                                AND y.layer = l.layer AND y.n > l.n)
        )
        SELECT x.n, 'fact', x.held, k.work_id IS NOT NULL
        FROM facts x
        LEFT JOIN kept_shapes k ON k.work_id = x.work_id AND k.field = x.field AND k.source_type = x.source_type
                               AND k.layer = x.layer
        UNION ALL
        SELECT r.n, 'remove_fact', h.held,
               NOT h.held AND NOT EXISTS (SELECT 1 FROM facts o WHERE o.work_id = r.work_id AND o.field = r.field)
        FROM trezzolane_workspace.staged_set_rows r
        CROSS JOIN LATERAL (SELECT EXISTS (SELECT 1 FROM art_facts f
                                           WHERE f.work_id = r.work_id AND f.field = r.field) AS held) h
        WHERE r.set_id = p_set_id AND r.op = 'remove_fact'
    $fn$;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_plan_hash(p_set_id uuid) RETURNS text
    LANGUAGE sql STABLE AS $fn$
        SELECT md5(trezzolane_workspace.staged_set_digest(p_set_id) || ':'
                   || trezzolane_workspace.set_state_digest(p_set_id))
    $fn$;

    -- Any change of a set's rows forgets the plan recorded for it, in the same statement.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.staged_rows_forget_plan() RETURNS trigger
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF TG_OP IN ('INSERT', 'UPDATE') THEN
            UPDATE trezzolane_workspace.staged_sets s SET plan_hash = NULL, plan_event_id = NULL
            WHERE s.plan_hash IS NOT NULL AND s.set_id IN (SELECT n.set_id FROM new_rows n);
        END IF;
        IF TG_OP IN ('DELETE', 'UPDATE') THEN
            UPDATE trezzolane_workspace.staged_sets s SET plan_hash = NULL, plan_event_id = NULL
            WHERE s.plan_hash IS NOT NULL AND s.set_id IN (SELECT o.set_id FROM old_rows o);
        END IF;
        RETURN NULL;
    END
    $fn$;

    DROP TRIGGER IF EXISTS staged_rows_forget_plan_ins ON trezzolane_workspace.staged_set_rows;
    CREATE TRIGGER staged_rows_forget_plan_ins AFTER INSERT ON trezzolane_workspace.staged_set_rows
        REFERENCING NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_workspace.staged_rows_forget_plan();
    DROP TRIGGER IF EXISTS staged_rows_forget_plan_upd ON trezzolane_workspace.staged_set_rows;
    CREATE TRIGGER staged_rows_forget_plan_upd AFTER UPDATE ON trezzolane_workspace.staged_set_rows
        REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_workspace.staged_rows_forget_plan();
    DROP TRIGGER IF EXISTS staged_rows_forget_plan_del ON trezzolane_workspace.staged_set_rows;
    CREATE TRIGGER staged_rows_forget_plan_del AFTER DELETE ON trezzolane_workspace.staged_set_rows
        REFERENCING OLD TABLE AS old_rows
        FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_workspace.staged_rows_forget_plan();

    -- The hash and the archive's last event id come from one statement, so from one snapshot. The
    -- set's row is locked first, before that snapshot is taken: an undo, which deletes facts without
    -- writing events, locks the rows of open sets to forget their plans, so a plan is either
    -- recorded before the undo and then forgotten by it, or computed after the undo committed.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_plan_record(p_set_id uuid) RETURNS text
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_hash  text;
        v_event bigint;
    BEGIN
        PERFORM 1 FROM trezzolane_workspace.staged_sets WHERE set_id = p_set_id FOR UPDATE;
        SELECT trezzolane_workspace.set_plan_hash(p_set_id), coalesce((SELECT max(e.id) FROM archive_events e), 0)
        INTO v_hash, v_event;
        UPDATE trezzolane_workspace.staged_sets SET plan_hash = v_hash, plan_event_id = v_event
        WHERE set_id = p_set_id;
        RETURN v_hash;
    END
    $fn$;

    -- Every change of a fact appends an event, except the deletions of the works an undo takes away,
    -- which forgets every recorded plan instead, and every change of a set's rows forgets its plan:
    -- so while no event was written since the review the recorded hash is still the plan's hash.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_plan_current(p_set_id uuid, p_hash text)
    RETURNS boolean LANGUAGE sql STABLE AS $fn$
        SELECT CASE
                   WHEN s.plan_hash = p_hash
                        AND s.plan_event_id = coalesce((SELECT max(e.id) FROM archive_events e), 0) THEN true
                   ELSE trezzolane_workspace.set_plan_hash(p_set_id) = p_hash
               END
        FROM trezzolane_workspace.staged_sets s
        WHERE s.set_id = p_set_id
    $fn$;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.sets_require_writer() RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF coalesce(current_setting('trezzolane.sets_writer', true), '') = '' THEN
            RAISE EXCEPTION 'staged sets are applied and undone only by the single writer (rings/ring1)'
                USING ERRCODE = 'insufficient_privilege';
        END IF;
    END
    $fn$;

    -- Applies a ready set in its caller's transaction, which holds the writer token and the
    -- advisory lock. Steps for a kind of row the set lacks are skipped on one count of its rows.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_apply(p_set_id uuid, p_actor text, p_receipt text,
                                                              p_elapsed_ms bigint DEFAULT 0)
    RETURNS void LANGUAGE plpgsql AS $fn$
    DECLARE
        v_run_id   uuid;
        v_label    text;
        v_state    text;
        v_total    bigint;
        v_facts    bigint;
        v_removes  bigint;
        v_withdraw bigint;
        v_added    bigint;
        v_estimate bigint;
        v_bulk     boolean := false;
        v_defs     text[] := '{}';
        v_names    text;
        v_def      text;
        v_gin      regclass;
        v_first    bigint;
        v_last     bigint;
        v_events   bigint := 0;
        v_kept     bigint := 0;
    BEGIN
        PERFORM trezzolane_workspace.sets_require_writer();
        PERFORM pg_advisory_xact_lock(7106060);
        PERFORM set_config('work_mem', '256MB', true);

        SELECT s.run_id, s.label, s.state INTO v_run_id, v_label, v_state
        FROM trezzolane_workspace.staged_sets s WHERE s.set_id = p_set_id FOR UPDATE;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'no staged set %', p_set_id;
        END IF;
        IF v_state <> 'ready' THEN
            RAISE EXCEPTION 'set % is %, not ready: only a ready set is applied', p_set_id, v_state
                USING ERRCODE = 'check_violation';
        END IF;

        SELECT count(*),
               count(*) FILTER (WHERE r.op = 'fact'),
               count(*) FILTER (WHERE r.op = 'remove_fact'),
               count(*) FILTER (WHERE r.op = 'withdraw_work'),
               -- A work another set added first (both staged it while it was not in the
               -- collection) is not added again.
               count(DISTINCT r.work_id) FILTER (WHERE r.op = 'add_work'
                                                   AND NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = r.work_id))
        INTO v_total, v_facts, v_removes, v_withdraw, v_added
        FROM trezzolane_workspace.staged_set_rows r WHERE r.set_id = p_set_id;

        IF v_total > 10000 THEN
            ANALYZE trezzolane_workspace.staged_set_rows;
        END IF;
        IF v_total >= trezzolane_workspace.large_set_at() THEN
            PERFORM set_config('gin_pending_list_limit', '1GB', true);
        END IF;

        -- A bring-in that at least doubles the library: drop the secondary indexes and build each
        -- again in one sorted pass at the end, instead of a million scattered index inserts.
        IF v_added >= trezzolane_workspace.large_set_at() THEN
            SELECT greatest(c.reltuples, 0)::bigint INTO v_estimate FROM pg_class c WHERE c.oid = 'art_works'::regclass;
            -- Not while the upkeep rebuilds the works' indexes (REINDEX CONCURRENTLY): the rebuild
            -- waits for this transaction, dropping those indexes would wait for the rebuild, and the
            -- server would end the apply as a deadlock. Then the rows go in through the indexes as
            -- for a smaller set; otherwise the lock below keeps a rebuild from starting until the
            -- apply ends.
            IF v_added >= v_estimate AND NOT trezzolane_workspace.index_build_running('art_works'::regclass) THEN
                LOCK TABLE art_works IN SHARE UPDATE EXCLUSIVE MODE;
                v_bulk := true;
                SELECT coalesce(array_agg(pg_get_indexdef(i.indexrelid) ORDER BY i.indexrelid), '{}'),
                       string_agg(i.indexrelid::regclass::text, ', ' ORDER BY i.indexrelid)
                INTO v_defs, v_names
                FROM pg_index i
                WHERE i.indrelid IN ('art_works'::regclass, 'art_facts'::regclass, 'archive_events'::regclass)
                  AND i.indisvalid AND NOT i.indisprimary AND NOT i.indisunique AND NOT i.indisexclusion
                  AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid
                                                                 AND k.conrelid = i.indrelid);
                IF v_names IS NOT NULL THEN
                    EXECUTE 'DROP INDEX ' || v_names;
                END IF;
                PERFORM set_config('trezzolane.catalog_skip_positions', '1', true);
                PERFORM set_config('maintenance_work_mem', '512MB', true);
            END IF;
        END IF;

        IF v_removes > 0 AND EXISTS (
            SELECT 1 FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'remove_fact' AND coalesce(r.source_type, '') <> ''
              AND NOT (r.source_type = 'curator' AND coalesce(r.layer, '') IN ('', 'curator'))
              AND NOT (r.source_type = 'derived' AND r.layer = 'curator-override')
        ) THEN
            RAISE EXCEPTION 'a set removes only a correction (the curator''s value); a remove_fact naming another origin''s shape is refused'
                USING ERRCODE = 'check_violation';
        END IF;

        -- What the works hold already, exactly as the review counted it, is neither written again
        -- nor told in the history, nor put aside for the undo, nor counted on the receipt: a file
        -- brought in again writes only what changed in it.
        IF v_facts + v_removes > 0 THEN
            WITH kept AS (
                INSERT INTO trezzolane_workspace.set_rows_kept (set_id, n)
                SELECT p_set_id, u.n FROM trezzolane_workspace.set_rows_held(p_set_id) u WHERE u.unchanged
                RETURNING n
            )
            SELECT count(*) INTO v_kept FROM kept;
            IF v_kept > 0 THEN
                SELECT v_facts - count(*) FILTER (WHERE r.op = 'fact'),
                       v_removes - count(*) FILTER (WHERE r.op = 'remove_fact')
                INTO v_facts, v_removes
                FROM trezzolane_workspace.set_rows_kept k
                JOIN trezzolane_workspace.staged_set_rows r ON r.set_id = k.set_id AND r.n = k.n
                WHERE k.set_id = p_set_id;
                IF v_kept > 10000 THEN
                    ANALYZE trezzolane_workspace.set_rows_kept;
                END IF;
            END IF;
        END IF;

        -- The prior state, before anything changes.
        IF v_facts + v_removes > 0 THEN
            INSERT INTO trezzolane_workspace.set_undo_facts
                (receipt, work_id, field, source_type, layer, value, reference, confidence, run_id, added_at)
            SELECT p_receipt, p.work_id, p.field, coalesce(f.source_type, ''), f.layer, f.value, f.reference,
                   f.confidence, f.run_id, f.added_at
            FROM (SELECT DISTINCT r.work_id, r.field
                  FROM trezzolane_workspace.staged_set_rows r
                  JOIN art_works w ON w.id = r.work_id
                  WHERE r.set_id = p_set_id AND r.op IN ('fact', 'remove_fact') AND r.field IS NOT NULL
                    AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id AND k.n = r.n)) p
            LEFT JOIN art_facts f ON f.work_id = p.work_id AND f.field = p.field;
        END IF;
        INSERT INTO trezzolane_workspace.set_undo_works
            (receipt, work_id, existed, title, artist_display, date_text, license, rights, withdrawn_at,
             is_active, source, source_id)
        SELECT p_receipt, w.id, true, w.title, w.artist_display, w.date_text, w.license, w.rights,
               w.withdrawn_at, w.is_active, w.source, w.source_id
        FROM art_works w
        WHERE w.id IN (SELECT r.work_id FROM trezzolane_workspace.staged_set_rows r
                       WHERE r.set_id = p_set_id AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id AND k.n = r.n));
        IF v_added > 0 THEN
            INSERT INTO trezzolane_workspace.set_undo_works (receipt, work_id, existed)
            SELECT DISTINCT p_receipt, r.work_id, false
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'add_work'
              AND NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = r.work_id);
        END IF;

        -- The history, sorted by its index keys so large landings keep locality.
        IF v_facts > 0 THEN
            WITH written AS (
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id, reference, confidence)
            SELECT 'work', r.work_id, r.field, r.source_type, r.layer, r.value, 'assert', p_actor, p_receipt,
                   r.reference, r.confidence
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'fact' AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id AND k.n = r.n)
            ORDER BY r.work_id, r.field, r.source_type, r.layer, r.n
            RETURNING id)
            SELECT least(v_first, min(id)), greatest(v_last, max(id)), v_events + count(*)
            INTO v_first, v_last, v_events FROM written;
        END IF;
        IF v_removes > 0 THEN
            WITH written AS (
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id, reference, confidence)
            SELECT 'work', r.work_id, r.field, 'curator', 'curator', NULL, 'retract', p_actor, p_receipt,
                   r.reference, r.confidence
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'remove_fact' AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id AND k.n = r.n)
            ORDER BY r.work_id, r.field, r.n
            RETURNING id)
            SELECT least(v_first, min(id)), greatest(v_last, max(id)), v_events + count(*)
            INTO v_first, v_last, v_events FROM written;
        END IF;
        IF v_added > 0 THEN
            WITH written AS (
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id, reference)
            SELECT 'work', r.work_id, 'work', 'curator', 'curator',
                   jsonb_build_object('source', r.source, 'source_id', r.source_id), 'assert', p_actor,
                   p_receipt, r.reference
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'add_work'
            ORDER BY r.work_id, r.n
            RETURNING id)
            SELECT least(v_first, min(id)), greatest(v_last, max(id)), v_events + count(*)
            INTO v_first, v_last, v_events FROM written;
        END IF;
        IF v_withdraw > 0 THEN
            WITH written AS (
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id, reference)
            SELECT 'work', r.work_id, 'withdrawn', 'curator', 'curator', 'true'::jsonb, 'assert', p_actor,
                   p_receipt, r.reference
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'withdraw_work'
            ORDER BY r.work_id, r.n
            RETURNING id)
            SELECT least(v_first, min(id)), greatest(v_last, max(id)), v_events + count(*)
            INTO v_first, v_last, v_events FROM written;
        END IF;

        -- The collection. Facts land before the works the set adds, so each new work is written
        -- once with its final row copies; the work key is checked at the end of the step.
        SET CONSTRAINTS art_facts_work_id_fkey DEFERRED;
        IF v_facts > 0 THEN
            INSERT INTO art_work_catalogue_values (work_id, field, value)
            SELECT DISTINCT ON (r.work_id, r.field) r.work_id, r.field,
                   CASE r.field
                       WHEN 'title' THEN w.title
                       WHEN 'artist_display' THEN w.artist_display
                       WHEN 'date_text' THEN w.date_text
                       WHEN 'license' THEN w.license
                       WHEN 'rights' THEN w.rights
                       WHEN 'picture_path' THEN w.picture_path
                   END
            FROM trezzolane_workspace.staged_set_rows r
            JOIN art_works w ON w.id = r.work_id
            WHERE r.set_id = p_set_id AND r.op = 'fact'
              AND r.field IN ('title', 'artist_display', 'date_text', 'license', 'rights', 'picture_path')
              AND NOT EXISTS (SELECT 1 FROM art_facts f WHERE f.work_id = r.work_id AND f.field = r.field)
            ORDER BY r.work_id, r.field
            ON CONFLICT (work_id, field) DO NOTHING;

            -- Two rows of one shape in a set are legitimate (an export listing a value twice); the
            -- later row wins, as it would have had the rows been applied one by one. A single
            -- upsert may not touch a row twice, so the shapes are made unique first.
            INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer, run_id)
            SELECT DISTINCT ON (r.work_id, r.field, r.source_type, r.layer)
                   r.work_id, r.field, r.value, r.source_type, r.reference, r.confidence, r.layer, v_run_id
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'fact' AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id AND k.n = r.n)
            ORDER BY r.work_id, r.field, r.source_type, r.layer, r.n DESC
            ON CONFLICT (work_id, field, source_type, layer) DO UPDATE
            SET value = EXCLUDED.value, reference = EXCLUDED.reference, confidence = EXCLUDED.confidence,
                run_id = EXCLUDED.run_id, added_at = now();
            PERFORM trezzolane_workspace.analyze_if_outgrown('art_facts'::regclass, v_facts);
        END IF;
        IF v_added > 0 THEN
            IF to_regprocedure('catalog_insert_new_works_of_set(uuid)') IS NOT NULL THEN
                EXECUTE 'SELECT catalog_insert_new_works_of_set($1)' USING p_set_id;
            ELSE
                INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, license, rights)
                SELECT a.work_id, a.source, a.source_id, p.title, p.artist_display, p.date_text, p.license,
                       coalesce(p.rights, 'unknown')
                FROM (SELECT DISTINCT ON (r.work_id) r.work_id, r.source, r.source_id
                      FROM trezzolane_workspace.staged_set_rows r
                      WHERE r.set_id = p_set_id AND r.op = 'add_work'
                      ORDER BY r.work_id, r.n) a
                LEFT JOIN fact_pivot_of_set(p_set_id, true) p ON p.work_id = a.work_id
                WHERE NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = a.work_id)
                ORDER BY a.work_id;
            END IF;
            -- Before the key checks of the facts below, each planned on these figures. The bulk
            -- path has dropped every index a check could stray into and analyses after rebuilding.
            IF NOT v_bulk THEN
                PERFORM trezzolane_workspace.analyze_if_outgrown('art_works'::regclass, v_added);
            END IF;
        END IF;
        SET CONSTRAINTS art_facts_work_id_fkey IMMEDIATE;
        IF v_removes > 0 THEN
            DELETE FROM art_facts f
            USING (SELECT DISTINCT r.work_id, r.field FROM trezzolane_workspace.staged_set_rows r
                   WHERE r.set_id = p_set_id AND r.op = 'remove_fact') x
            WHERE f.work_id = x.work_id AND f.field = x.field
              AND ((f.source_type = 'curator' AND f.layer = 'curator')
                   OR (f.source_type = 'derived' AND f.layer = 'curator-override'));
        END IF;
        IF v_withdraw > 0 THEN
            UPDATE art_works w SET withdrawn_at = now(), updated_at = now()
            WHERE w.id IN (SELECT r.work_id FROM trezzolane_workspace.staged_set_rows r
                           WHERE r.set_id = p_set_id AND r.op = 'withdraw_work');
        END IF;
        -- Before the positions are rebuilt, so the picture slices see the pictures.
        PERFORM sync_picture_rows_of_set(p_set_id);
        IF v_bulk THEN
            FOREACH v_def IN ARRAY v_defs LOOP
                EXECUTE v_def;
            END LOOP;
            ANALYZE art_works;
            ANALYZE art_facts;
            PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
            IF to_regprocedure('catalog_rebuild_positions()') IS NOT NULL THEN
                EXECUTE 'SELECT catalog_rebuild_positions()';
            END IF;
        END IF;

        PERFORM sync_work_rows_of_set(p_set_id);

        UPDATE trezzolane_workspace.staged_sets SET state = 'applied' WHERE set_id = p_set_id;
        INSERT INTO trezzolane_workspace.receipts
            (receipt, kind, set_id, label, actor, works_added, works_withdrawn, facts_written, facts_removed,
             elapsed_ms, first_event, last_event, events)
        VALUES (p_receipt, 'set', p_set_id, v_label, p_actor, v_added, v_withdraw, v_facts, v_removes,
                coalesce(p_elapsed_ms, 0), v_first, v_last, v_events)
        ON CONFLICT (receipt) DO NOTHING;

        IF to_regprocedure('catalog_after_apply(text)') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_after_apply($1)' USING p_receipt;
        END IF;
        DELETE FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = p_set_id;

        IF v_total >= trezzolane_workspace.large_set_at() THEN
            FOR v_gin IN
                SELECT i.indexrelid::regclass
                FROM pg_index i
                JOIN pg_class c ON c.oid = i.indexrelid
                JOIN pg_am a ON a.oid = c.relam
                WHERE i.indrelid = 'art_works'::regclass AND a.amname = 'gin'
                ORDER BY i.indexrelid
            LOOP
                PERFORM gin_clean_pending_list(v_gin);
            END LOOP;
        END IF;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION trezzolane_workspace.changed_since(p_receipt text, p_applied_at timestamptz,
                                                                  p_work uuid, p_field text)
    RETURNS boolean LANGUAGE sql STABLE AS $fn$
        SELECT EXISTS (
            SELECT 1 FROM archive_events e
            WHERE e.entity_type = 'work' AND e.entity_id = p_work AND e.attribute = p_field
              AND e.event_time > p_applied_at AND coalesce(e.promotion_id, '') <> p_receipt
        )
    $fn$;

    -- Puts back exactly what an apply put aside, in its caller's transaction (writer token and
    -- advisory lock held).
    CREATE OR REPLACE FUNCTION trezzolane_workspace.set_undo(p_receipt text, p_actor text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_undo    text := 'undo-' || p_receipt;
        v_set     uuid;
        v_applied timestamptz;
        v_undone  timestamptz;
        v_removed bigint := 0;
        v_count   bigint;
        v_grouped boolean;
    BEGIN
        PERFORM trezzolane_workspace.sets_require_writer();
        PERFORM pg_advisory_xact_lock(7106060);
        PERFORM set_config('work_mem', '256MB', true);

        SELECT r.set_id, r.applied_at, r.undone_at INTO v_set, v_applied, v_undone
        FROM trezzolane_workspace.receipts r WHERE r.receipt = p_receipt FOR UPDATE;
        IF NOT FOUND OR v_set IS NULL THEN
            RAISE EXCEPTION 'no receipt %', p_receipt;
        END IF;
        -- An undo's own receipt names the set but holds no undo copies: undoing it would delete
        -- the values the first undo put back and restore nothing.
        IF p_receipt LIKE 'undo-%' THEN
            RAISE EXCEPTION 'receipt % records an undo, which cannot itself be undone', p_receipt
                USING ERRCODE = 'check_violation';
        END IF;
        IF v_undone IS NOT NULL THEN
            RAISE EXCEPTION 'receipt % has already been undone', p_receipt;
        END IF;

        -- The apply wrote its row copies in one go; until they are analysed the planner takes a
        -- large receipt for a few rows and probes works and facts one by one.
        SELECT count(*) INTO v_count FROM trezzolane_workspace.set_undo_works u WHERE u.receipt = p_receipt;
        IF v_count >= 5000 THEN
            ANALYZE trezzolane_workspace.set_undo_works;
        END IF;

        IF to_regclass('public.collection_group_items') IS NOT NULL THEN
            EXECUTE 'SELECT EXISTS (SELECT 1 FROM trezzolane_workspace.set_undo_works u
                                    JOIN public.collection_group_items g ON g.work_id = u.work_id
                                    WHERE u.receipt = $1 AND NOT u.existed)'
            INTO v_grouped USING p_receipt;
            IF v_grouped THEN
                RAISE EXCEPTION 'A work this change added is now in a collection; take it out of the collection before undoing the change.'
                    USING ERRCODE = 'restrict_violation';
            END IF;
        END IF;

        -- The rows of the set its apply left as they are wrote no event under the receipt; they are
        -- passed over here as they were there, so the undo takes back only what the apply wrote.
        -- (Receipts of applies that wrote every row find none.) An expunged value still tells its row.
        INSERT INTO trezzolane_workspace.set_rows_kept (set_id, n)
        SELECT r.set_id, r.n
        FROM trezzolane_workspace.staged_set_rows r
        WHERE r.set_id = v_set AND r.op IN ('fact', 'remove_fact')
          AND NOT EXISTS (
              SELECT 1 FROM archive_events e
              WHERE e.promotion_id = p_receipt AND e.entity_type = 'work' AND e.entity_id = r.work_id
                AND e.attribute = r.field
                AND CASE r.op
                        WHEN 'fact' THEN e.action = 'assert' AND e.source_type = r.source_type
                                         AND e.layer = r.layer
                                         AND (e.value IS NOT DISTINCT FROM r.value OR e.expunged_at IS NOT NULL)
                        ELSE e.action = 'retract'
                    END);
        GET DIAGNOSTICS v_count = ROW_COUNT;
        IF v_count > 10000 THEN
            ANALYZE trezzolane_workspace.set_rows_kept;
        END IF;

        -- Row copies of works that existed, before any event of this undo is written (the later
        -- change test reads the events after the apply).
        IF EXISTS (SELECT 1 FROM trezzolane_workspace.set_undo_works u WHERE u.receipt = p_receipt AND u.existed) THEN
            WITH wrote AS (
                SELECT r.work_id,
                       bool_or(r.op IN ('fact', 'remove_fact') AND r.field = 'title') AS title,
                       bool_or(r.op IN ('fact', 'remove_fact') AND r.field = 'artist_display') AS artist_display,
                       bool_or(r.op IN ('fact', 'remove_fact') AND r.field = 'date_text') AS date_text,
                       bool_or(r.op IN ('fact', 'remove_fact') AND r.field = 'license') AS license,
                       bool_or(r.op IN ('fact', 'remove_fact') AND r.field = 'rights') AS rights,
                       bool_or(r.op = 'withdraw_work') AS withdrawn
                FROM trezzolane_workspace.staged_set_rows r
                WHERE r.set_id = v_set AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = v_set AND k.n = r.n)
                GROUP BY r.work_id
            ),
            back AS (
                SELECT u.work_id,
                       CASE WHEN coalesce(x.title, false) OR w.title IS NOT DISTINCT FROM u.title THEN u.title
                            WHEN trezzolane_workspace.changed_since(p_receipt, v_applied, u.work_id, 'title') THEN w.title
                            ELSE u.title END AS title,
                       CASE WHEN coalesce(x.artist_display, false) OR w.artist_display IS NOT DISTINCT FROM u.artist_display
                                THEN u.artist_display
                            WHEN trezzolane_workspace.changed_since(p_receipt, v_applied, u.work_id, 'artist_display')
                                THEN w.artist_display
                            ELSE u.artist_display END AS artist_display,
                       CASE WHEN coalesce(x.date_text, false) OR w.date_text IS NOT DISTINCT FROM u.date_text THEN u.date_text
                            WHEN trezzolane_workspace.changed_since(p_receipt, v_applied, u.work_id, 'date_text') THEN w.date_text
                            ELSE u.date_text END AS date_text,
                       CASE WHEN coalesce(x.license, false) OR w.license IS NOT DISTINCT FROM u.license THEN u.license
                            WHEN trezzolane_workspace.changed_since(p_receipt, v_applied, u.work_id, 'license') THEN w.license
                            ELSE u.license END AS license,
                       CASE WHEN coalesce(x.rights, false) OR w.rights IS NOT DISTINCT FROM u.rights THEN u.rights
                            WHEN trezzolane_workspace.changed_since(p_receipt, v_applied, u.work_id, 'rights') THEN w.rights
                            ELSE u.rights END AS rights,
                       CASE WHEN coalesce(x.withdrawn, false) THEN u.withdrawn_at ELSE w.withdrawn_at END AS withdrawn_at
                FROM trezzolane_workspace.set_undo_works u
                JOIN art_works w ON w.id = u.work_id
                LEFT JOIN wrote x ON x.work_id = u.work_id
                WHERE u.receipt = p_receipt AND u.existed
            )
            UPDATE art_works w SET
                title = b.title, artist_display = b.artist_display, date_text = b.date_text, license = b.license,
                rights = coalesce(b.rights, 'unknown'), withdrawn_at = b.withdrawn_at, updated_at = now()
            FROM back b
            WHERE w.id = b.work_id
              AND (w.title, w.artist_display, w.date_text, w.license, w.rights, w.withdrawn_at)
                  IS DISTINCT FROM (b.title, b.artist_display, b.date_text, b.license, coalesce(b.rights, 'unknown'),
                                    b.withdrawn_at);
        END IF;

        -- The shapes the set wrote. A shape that held a fact before the apply keeps its row (and
        -- id) and gets its saved values back below; a shape the apply made goes. Works the apply
        -- added lose all their facts below in one pass, so only works that existed are looked at.
        WITH written AS (
            SELECT DISTINCT r.work_id, r.field, r.source_type, r.layer
            FROM trezzolane_workspace.staged_set_rows r
            JOIN trezzolane_workspace.set_undo_works k
              ON k.receipt = p_receipt AND k.work_id = r.work_id AND k.existed
            WHERE r.set_id = v_set AND r.op = 'fact' AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = v_set AND k.n = r.n)
        ),
        hit AS (
            SELECT f.id, u.work_id IS NOT NULL AS saved
            FROM written x
            JOIN art_facts f ON f.work_id = x.work_id AND f.field = x.field AND f.source_type = x.source_type
                            AND f.layer = x.layer
            LEFT JOIN trezzolane_workspace.set_undo_facts u
                   ON u.receipt = p_receipt AND u.work_id = f.work_id AND u.field = f.field
                  AND u.source_type = f.source_type AND coalesce(u.layer, '') = f.layer
        ),
        gone AS (
            DELETE FROM art_facts f USING hit h WHERE f.id = h.id AND NOT h.saved
            RETURNING f.work_id, f.field, f.source_type, f.layer, f.reference, f.confidence
        ),
        told AS (
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id, reference, confidence)
            SELECT 'work', g.work_id, g.field, g.source_type, g.layer, NULL, 'retract', p_actor, v_undo,
                   g.reference, g.confidence
            FROM gone g
            ORDER BY g.work_id, g.field, g.source_type, g.layer
        )
        SELECT (SELECT count(*) FROM hit) INTO v_count;
        v_removed := v_removed + v_count;

        -- A value the undo takes away is told as a retraction by the undo, so the history and the
        -- change exports show it withdrawn rather than still asserted.
        WITH gone AS (
            DELETE FROM art_facts f
            USING (SELECT DISTINCT r.work_id, r.field FROM trezzolane_workspace.staged_set_rows r
                   WHERE r.set_id = v_set AND r.op = 'remove_fact' AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = v_set AND k.n = r.n)) x
            WHERE f.work_id = x.work_id AND f.field = x.field
              AND ((f.source_type = 'curator' AND f.layer = 'curator')
                   OR (f.source_type = 'derived' AND f.layer = 'curator-override'))
              AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_undo_facts u
                              WHERE u.receipt = p_receipt AND u.work_id = f.work_id AND u.field = f.field
                                AND u.source_type = f.source_type AND coalesce(u.layer, '') = f.layer)
            RETURNING f.work_id, f.field, f.source_type, f.layer, f.reference, f.confidence
        )
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action, actor,
                                    promotion_id, reference, confidence)
        SELECT 'work', g.work_id, g.field, g.source_type, g.layer, NULL, 'retract', p_actor, v_undo, g.reference,
               g.confidence
        FROM gone g
        ORDER BY g.work_id, g.field, g.source_type, g.layer;

        -- Works the apply added.
        IF EXISTS (SELECT 1 FROM trezzolane_workspace.set_undo_works u WHERE u.receipt = p_receipt AND NOT u.existed) THEN
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                        actor, promotion_id)
            SELECT 'work', u.work_id, 'work', 'curator', 'curator', NULL, 'retract', p_actor, v_undo
            FROM trezzolane_workspace.set_undo_works u
            WHERE u.receipt = p_receipt AND NOT u.existed
              AND EXISTS (SELECT 1 FROM art_works w WHERE w.id = u.work_id)
            ORDER BY u.work_id;
            WITH gone AS (
                DELETE FROM art_facts f USING trezzolane_workspace.set_undo_works u
                WHERE u.receipt = p_receipt AND NOT u.existed AND f.work_id = u.work_id
                RETURNING 1
            )
            SELECT count(*) INTO v_count FROM gone;
            v_removed := v_removed + v_count;
            DELETE FROM art_work_catalogue_values c USING trezzolane_workspace.set_undo_works u
            WHERE u.receipt = p_receipt AND NOT u.existed AND c.work_id = u.work_id;
            DELETE FROM art_works w USING trezzolane_workspace.set_undo_works u
            WHERE u.receipt = p_receipt AND NOT u.existed AND w.id = u.work_id;
        END IF;

        -- The saved facts, written only where they differ, each with one event.
        WITH put AS (
            INSERT INTO art_facts AS f (work_id, field, value, source_type, reference, confidence, layer, run_id,
                                        added_at)
            SELECT u.work_id, u.field, u.value, u.source_type, u.reference, u.confidence, u.layer, u.run_id,
                   coalesce(u.added_at, now())
            FROM trezzolane_workspace.set_undo_facts u
            WHERE u.receipt = p_receipt AND u.source_type <> ''
            ORDER BY u.work_id, u.field, u.source_type, u.layer
            ON CONFLICT (work_id, field, source_type, layer) DO UPDATE
            SET value = EXCLUDED.value, reference = EXCLUDED.reference, confidence = EXCLUDED.confidence,
                run_id = EXCLUDED.run_id, added_at = EXCLUDED.added_at
            WHERE (f.value, f.reference, f.confidence, f.run_id, f.added_at)
                  IS DISTINCT FROM (EXCLUDED.value, EXCLUDED.reference, EXCLUDED.confidence, EXCLUDED.run_id,
                                    EXCLUDED.added_at)
            RETURNING f.work_id, f.field, f.source_type, f.layer, f.value, f.reference, f.confidence
        )
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action, actor,
                                    promotion_id, reference, confidence)
        SELECT 'work', p.work_id, p.field, p.source_type, p.layer, p.value, 'assert', p_actor, v_undo,
               p.reference, p.confidence
        FROM put p
        ORDER BY p.work_id, p.field, p.source_type, p.layer;

        -- The facts of the works taken away go without events of their own (one retraction per work
        -- tells it), so the recorded plans cannot tell they happened: the plans of every set that
        -- may still be applied are forgotten and computed afresh at its apply. Locking those rows first waits for a plan being recorded right now (see
        -- set_plan_record), which is then forgotten too.
        PERFORM 1 FROM trezzolane_workspace.staged_sets s
        WHERE s.state IN ('filling', 'ready')
        ORDER BY s.set_id
        FOR UPDATE;
        UPDATE trezzolane_workspace.staged_sets s SET plan_hash = NULL, plan_event_id = NULL
        WHERE s.plan_hash IS NOT NULL AND s.state IN ('filling', 'ready');

        PERFORM sync_picture_rows_of_set(v_set);

        UPDATE trezzolane_workspace.staged_sets SET state = 'undone' WHERE set_id = v_set;
        UPDATE trezzolane_workspace.receipts SET undone_at = now() WHERE receipt = p_receipt;
        INSERT INTO trezzolane_workspace.receipts (receipt, kind, set_id, label, actor, facts_removed)
        VALUES (v_undo, 'set', v_set, 'undo of ' || p_receipt, p_actor, v_removed)
        ON CONFLICT (receipt) DO NOTHING;

        IF to_regprocedure('catalog_after_apply(text)') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_after_apply($1)' USING v_undo;
        END IF;
        DELETE FROM trezzolane_workspace.set_rows_kept k WHERE k.set_id = v_set;
    END
    $fn$;

    INSERT INTO layout_steps (step) VALUES (version_step) ON CONFLICT (step) DO NOTHING;
END
$facts$;
