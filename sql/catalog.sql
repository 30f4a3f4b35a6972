-- Catalogue: the prepared search columns of the works (search text, year, field names), the word
-- postings and the lexicon spelling correction reads, the ready counts, saved selections, the queue
-- of works whose search data waits for the background catch-up, the upkeep functions every writer
-- of the collection calls after a change, and the filter, order and search indexes.
--
-- Like the facts script, the whole script is one block: it runs in one transaction under the
-- layout's advisory lock, so concurrent openings queue instead of failing, and a database that
-- already holds this exact text returns before any ALTER TABLE of art_works, whose exclusive lock
-- would stall every catalogue read queued behind it. The text's digest is the version. Every step
-- is also safe to run again on its own: objects are made IF NOT EXISTS or OR REPLACE, one-time
-- conversions record themselves in layout_steps, and an index whose definition is already right
-- is left alone.
DO $catalog$
DECLARE
    version_step constant text := 'catalog.sql ' || md5(current_query());
BEGIN
    PERFORM pg_advisory_xact_lock(7106048);

    -- The group items come with the groups script. This runs before the version test, so a library
    -- laid out before it had them gets the index at the first opening that has them; once the index
    -- exists it costs two catalogue lookups and takes no lock.
    IF to_regclass('public.collection_group_items') IS NOT NULL
       AND to_regclass('public.cat_idx_group_items') IS NULL THEN
        CREATE INDEX cat_idx_group_items ON collection_group_items (work_id);
    END IF;

    IF to_regclass('public.layout_steps') IS NOT NULL THEN
        IF EXISTS (SELECT 1 FROM public.layout_steps WHERE step = version_step) THEN
            RETURN;
        END IF;
    END IF;

    -- 1. Extensions, ready counts, saved selections.
    CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;
    CREATE EXTENSION IF NOT EXISTS unaccent WITH SCHEMA public;

    CREATE TABLE IF NOT EXISTS library_counts (
        key        text        PRIMARY KEY,
        n          bigint      NOT NULL,
        updated_at timestamptz NOT NULL DEFAULT now()
    );

    CREATE SCHEMA IF NOT EXISTS trezzolane_workspace;

    -- The selections tables come from the facts script, which runs before this one.

    -- Callers pass distinct ids: a doubled pair fails the statement on the primary key.
    CREATE OR REPLACE FUNCTION trezzolane_workspace.catalog_select_fill(p_selection_id uuid, p_work_ids uuid[])
    RETURNS bigint LANGUAGE sql AS $fn$
        WITH added AS (
            INSERT INTO trezzolane_workspace.selection_works (selection_id, work_id)
            SELECT p_selection_id, x FROM unnest(p_work_ids) AS x
            RETURNING 1
        )
        SELECT count(*) FROM added
    $fn$;

    -- 2. The prepared columns of the works.
    ALTER TABLE art_works
        ADD COLUMN IF NOT EXISTS cat_search text,
        ADD COLUMN IF NOT EXISTS cat_year   int,
        ADD COLUMN IF NOT EXISTS cat_fields text[];

    -- 3. Postings: a word's works in arrival order.
    CREATE TABLE IF NOT EXISTS cat_words (
        work_id uuid NOT NULL,
        word    text NOT NULL,
        PRIMARY KEY (work_id, word)
    );
    ALTER TABLE cat_words ADD COLUMN IF NOT EXISTS seq bigint;
    DROP INDEX IF EXISTS cat_idx_words_trgm;
    DROP INDEX IF EXISTS cat_idx_words_word;

    CREATE TABLE IF NOT EXISTS layout_steps (
        step    text        PRIMARY KEY,
        done_at timestamptz NOT NULL DEFAULT now()
    );

    -- 4. Postings made before they carried the arrival number are loaded again, in key order, and
    --    their index is built afterwards in one pass.
    IF NOT EXISTS (SELECT 1 FROM layout_steps WHERE step = 'cat_words_seq') THEN
        IF EXISTS (SELECT 1 FROM cat_words WHERE seq IS NULL) THEN
            DROP INDEX IF EXISTS cat_idx_words_postings;
            TRUNCATE cat_words;
            INSERT INTO cat_words (work_id, word, seq)
            SELECT DISTINCT w.id, x.word, w.seq
            FROM art_works w
            CROSS JOIN LATERAL regexp_split_to_table(w.cat_search, '\s+') AS x (word)
            WHERE w.cat_search IS NOT NULL AND x.word <> ''
            ORDER BY 1, 2;
            ANALYZE cat_words;
        END IF;
        INSERT INTO layout_steps (step) VALUES ('cat_words_seq');
    END IF;
    CREATE INDEX IF NOT EXISTS cat_idx_words_postings ON cat_words (word, seq);

    -- 5. The lexicon: every word ever posted; only a full rebuild of the words removes one.
    CREATE TABLE IF NOT EXISTS cat_lexicon (
        word text PRIMARY KEY
    );
    CREATE INDEX IF NOT EXISTS cat_idx_lexicon_trgm ON cat_lexicon USING gin (word gin_trgm_ops);
    IF NOT EXISTS (SELECT 1 FROM cat_lexicon) AND EXISTS (SELECT 1 FROM cat_words) THEN
        INSERT INTO cat_lexicon (word) SELECT DISTINCT c.word FROM cat_words c;
        ANALYZE cat_lexicon;
    END IF;

    -- 6. The functions, and the catch-up queue (it survives a quit).
    --
    -- The two-argument unaccent names its dictionary, so the result does not depend on the caller's
    -- search_path. Declared IMMUTABLE (unaccent is only STABLE) so that it may serve in index
    -- expressions: the dictionary comes with the extension and does not change under the library.
    CREATE OR REPLACE FUNCTION catalog_norm(t text) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS $fn$
        SELECT lower(public.unaccent('public.unaccent'::regdictionary, t))
    $fn$;

    -- The first run of four digits anywhere in the date text.
    CREATE OR REPLACE FUNCTION catalog_year_of(d text) RETURNS int
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT (regexp_match(d, '([0-9]{4})'))[1]::int
    $fn$;

    -- The search text of one work from its row and facts: title, artist, date and the text of every
    -- fact except the rights fields, in (field, value) order.
    CREATE OR REPLACE FUNCTION catalog_work_search(w uuid) RETURNS text
    LANGUAGE sql STABLE STRICT AS $fn$
        SELECT catalog_norm(concat_ws(' ', a.title, a.artist_display, a.date_text,
                                      (SELECT string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                                       FROM art_facts f
                                       WHERE f.work_id = a.id
                                         AND f.field NOT IN ('rights', 'rights_statement', 'rights_basis'))))
        FROM art_works a
        WHERE a.id = w
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_work_fields(w uuid) RETURNS text[]
    LANGUAGE sql STABLE STRICT AS $fn$
        SELECT coalesce(array_agg(DISTINCT f.field ORDER BY f.field), '{}')
        FROM art_facts f
        WHERE f.work_id = w
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_refresh_counts() RETURNS void
    LANGUAGE sql AS $fn$
        INSERT INTO library_counts (key, n, updated_at)
        SELECT v.key, v.n, now()
        FROM (SELECT count(*) FILTER (WHERE w.withdrawn_at IS NULL) AS live,
                     count(*) FILTER (WHERE w.withdrawn_at IS NOT NULL) AS withdrawn
              FROM art_works w) c
        CROSS JOIN LATERAL (VALUES ('works', c.live), ('withdrawn', c.withdrawn)) AS v (key, n)
        ON CONFLICT (key) DO UPDATE SET n = EXCLUDED.n, updated_at = now()
    $fn$;

    -- Called by the set apply after the set's facts are written, so every new work is written once
    -- with its final columns and arrival numbers follow the work ids. Postings come with the
    -- catalog_after_apply that follows.
    CREATE OR REPLACE FUNCTION catalog_insert_new_works_of_set(p_set_id uuid) RETURNS void
    LANGUAGE sql AS $fn$
        WITH added AS (
            SELECT DISTINCT ON (r.work_id) r.work_id, r.source, r.source_id
            FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = p_set_id AND r.op = 'add_work'
              AND NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = r.work_id)
            ORDER BY r.work_id, r.n
        ),
        texts AS (
            SELECT f.work_id,
                   string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                       FILTER (WHERE f.field NOT IN ('rights', 'rights_statement', 'rights_basis')) AS facts_text,
                   array_agg(DISTINCT f.field ORDER BY f.field) AS fields
            FROM added a
            JOIN art_facts f ON f.work_id = a.work_id
            GROUP BY f.work_id
        )
        INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, license, rights,
                               cat_search, cat_year, cat_fields)
        SELECT a.work_id, a.source, a.source_id, p.title, p.artist_display, p.date_text, p.license,
               coalesce(p.rights, 'unknown'),
               catalog_norm(concat_ws(' ', p.title, p.artist_display, p.date_text, t.facts_text)),
               catalog_year_of(p.date_text),
               coalesce(t.fields, '{}')
        FROM added a
        LEFT JOIN fact_pivot_of_set(p_set_id, true) p ON p.work_id = a.work_id
        LEFT JOIN texts t ON t.work_id = a.work_id
        ORDER BY a.work_id
        ON CONFLICT (id) DO NOTHING
    $fn$;

    CREATE TABLE IF NOT EXISTS catalog_pending (
        work_id   uuid        PRIMARY KEY,
        queued_at timestamptz NOT NULL DEFAULT now()
    );
    CREATE INDEX IF NOT EXISTS catalog_pending_queued ON catalog_pending (queued_at);

    -- Works touched by one change from which the search upkeep is left to the catch-up.
    CREATE OR REPLACE FUNCTION catalog_defer_at() RETURNS int
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 2000 $fn$;

    -- Works touched by one change from which the works are analysed again before it commits.
    CREATE OR REPLACE FUNCTION catalog_analyze_at() RETURNS int
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 5000 $fn$;

    -- Brings the search columns and postings of the works in catalog_touch up to date; rows already
    -- current are not written. Runs inside a transaction that holds the writer lock.
    CREATE OR REPLACE FUNCTION catalog_recompute_touched() RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_recompute_touched', true);
        -- The temporary tables have no statistics of their own: without them the planner guesses
        -- thousands of touched works and joins them to every posting by hashing instead of
        -- probing the postings of each work.
        ANALYZE catalog_touch;

        WITH texts AS (
            SELECT t.work_id,
                   string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                       FILTER (WHERE f.field NOT IN ('rights', 'rights_statement', 'rights_basis')) AS facts_text,
                   array_agg(DISTINCT f.field ORDER BY f.field) FILTER (WHERE f.field IS NOT NULL) AS fields
            FROM catalog_touch t
            LEFT JOIN art_facts f ON f.work_id = t.work_id
            GROUP BY t.work_id
        ),
        computed AS (
            SELECT w.id,
                   catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text, x.facts_text)) AS search,
                   catalog_year_of(w.date_text) AS year,
                   coalesce(x.fields, '{}') AS fields
            FROM texts x
            JOIN art_works w ON w.id = x.work_id
        )
        UPDATE art_works w
        SET cat_search = c.search, cat_year = c.year, cat_fields = c.fields
        FROM computed c
        WHERE w.id = c.id
          AND (w.cat_search, w.cat_year, w.cat_fields) IS DISTINCT FROM (c.search, c.year, c.fields);

        CREATE TEMP TABLE IF NOT EXISTS catalog_new_words (
            work_id uuid NOT NULL,
            word    text NOT NULL,
            seq     bigint,
            PRIMARY KEY (work_id, word)
        ) ON COMMIT DROP;
        TRUNCATE catalog_new_words;

        INSERT INTO catalog_new_words (work_id, word, seq)
        SELECT DISTINCT w.id, x.word, w.seq
        FROM catalog_touch t
        JOIN art_works w ON w.id = t.work_id
        CROSS JOIN LATERAL regexp_split_to_table(w.cat_search, '\s+') AS x (word)
        WHERE w.cat_search IS NOT NULL AND x.word <> '';
        ANALYZE catalog_new_words;

        DELETE FROM cat_words c
        USING catalog_touch t
        WHERE c.work_id = t.work_id
          AND NOT EXISTS (SELECT 1 FROM catalog_new_words n WHERE n.work_id = c.work_id AND n.word = c.word);

        UPDATE cat_words c SET seq = n.seq
        FROM catalog_new_words n
        WHERE c.work_id = n.work_id AND c.word = n.word AND c.seq IS DISTINCT FROM n.seq;

        INSERT INTO cat_words (work_id, word, seq)
        SELECT n.work_id, n.word, n.seq
        FROM catalog_new_words n
        WHERE NOT EXISTS (SELECT 1 FROM cat_words c WHERE c.work_id = n.work_id AND c.word = n.word)
        ORDER BY n.work_id, n.word;

        INSERT INTO cat_lexicon (word)
        SELECT DISTINCT n.word FROM catalog_new_words n
        ON CONFLICT (word) DO NOTHING;

        DELETE FROM catalog_pending p USING catalog_touch t WHERE p.work_id = t.work_id;
    END
    $fn$;

    -- The upkeep after a change, inside the writer's transaction: the works of the receipt (its
    -- set's works, or the works of the events it appended) get their search data now, or through
    -- the queue when the change is large; then the counts and the jump positions.
    DROP FUNCTION IF EXISTS catalog_after_apply(text);
    CREATE FUNCTION catalog_after_apply(receipt text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    #variable_conflict use_variable
    DECLARE
        v_receipt text := receipt;
        v_set     uuid;
        v_touched bigint;
        v_moved   uuid[];
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_after_apply', true);
        IF to_regclass('public.archive_events') IS NULL THEN
            PERFORM catalog_refresh_counts();
            RETURN;
        END IF;
        PERFORM set_config('work_mem', '256MB', true);
        PERFORM set_config('maintenance_work_mem', '512MB', true);
        PERFORM set_config('trezzolane.catalog_skip_positions', '1', true);

        SELECT r.set_id INTO v_set FROM trezzolane_workspace.receipts r WHERE r.receipt = v_receipt;

        CREATE TEMP TABLE IF NOT EXISTS catalog_touch (work_id uuid PRIMARY KEY) ON COMMIT DROP;
        TRUNCATE catalog_touch;
        IF v_set IS NOT NULL THEN
            INSERT INTO catalog_touch (work_id)
            SELECT DISTINCT r.work_id FROM trezzolane_workspace.staged_set_rows r WHERE r.set_id = v_set;
        ELSE
            INSERT INTO catalog_touch (work_id)
            SELECT DISTINCT e.entity_id
            FROM archive_events e
            WHERE e.promotion_id = v_receipt AND e.entity_type = 'work' AND e.entity_id IS NOT NULL;
        END IF;
        GET DIAGNOSTICS v_touched = ROW_COUNT;

        IF v_touched = 0 THEN
            PERFORM catalog_refresh_counts();
            PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
            RETURN;
        END IF;

        CREATE TEMP TABLE IF NOT EXISTS catalog_order_before (
            id             uuid PRIMARY KEY,
            title          text,
            artist_display text,
            date_text      text,
            cat_year       int,
            seq            bigint,
            withdrawn_at   timestamptz,
            source         text,
            rights         text,
            has_picture    boolean,
            updated_at     timestamptz
        ) ON COMMIT DROP;
        TRUNCATE catalog_order_before;
        INSERT INTO catalog_order_before
        SELECT w.id, w.title, w.artist_display, w.date_text, w.cat_year, w.seq, w.withdrawn_at, w.source,
               w.rights, w.has_picture, w.updated_at
        FROM catalog_touch t
        JOIN art_works w ON w.id = t.work_id;

        IF v_touched >= catalog_defer_at() THEN
            -- The year orders the library, so it is current at once; the rest waits in the queue.
            UPDATE art_works w SET cat_year = catalog_year_of(w.date_text)
            FROM catalog_touch t
            WHERE w.id = t.work_id AND w.cat_year IS DISTINCT FROM catalog_year_of(w.date_text);
            INSERT INTO catalog_pending (work_id)
            SELECT t.work_id FROM catalog_touch t ORDER BY t.work_id
            ON CONFLICT (work_id) DO UPDATE SET queued_at = now();
        ELSE
            PERFORM catalog_recompute_touched();
        END IF;

        PERFORM catalog_refresh_counts();
        PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
        -- A large change leaves the planner's picture of the works stale until the autovacuum
        -- comes round; the next page is planned on fresh statistics instead.
        IF v_touched >= catalog_analyze_at() THEN
            ANALYZE art_works;
        END IF;

        SELECT array_agg(b.id ORDER BY b.id) INTO v_moved
        FROM catalog_order_before b
        JOIN art_works w ON w.id = b.id
        WHERE (w.title, w.artist_display, w.date_text, w.cat_year, w.seq, w.withdrawn_at, w.source, w.rights,
               w.has_picture, w.updated_at)
              IS DISTINCT FROM (b.title, b.artist_display, b.date_text, b.cat_year, b.seq, b.withdrawn_at, b.source,
                                b.rights, b.has_picture, b.updated_at);
        -- The moved works join those the change's own statements noted; their anchors follow at
        -- commit, once for the whole transaction.
        IF v_moved IS NOT NULL AND to_regprocedure('catalog_positions_note_moved(uuid[])') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_positions_note_moved($1)' USING v_moved;
        ELSIF v_moved IS NOT NULL AND to_regprocedure('catalog_refresh_positions(uuid[])') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_refresh_positions($1)' USING v_moved;
        END IF;
    END
    $fn$;

    -- One batch of the background catch-up, in its own short transaction: the oldest queued works
    -- first, in one statement that takes them off the queue, writes their search columns and
    -- brings their postings and the lexicon up to date. Every table is probed by work through its
    -- index, so a batch costs the same however long the queue or the library. Takes the writers'
    -- lock, so a batch never runs beside a change.
    CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_taken int;
        v_hash  text := current_setting('enable_hashjoin');
        v_merge text := current_setting('enable_mergejoin');
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_catch_up', true);
        PERFORM pg_advisory_xact_lock(7106060);
        PERFORM set_config('work_mem', '256MB', true);
        PERFORM set_config('trezzolane.catalog_skip_positions', '1', true);
        -- The batch comes out of a data-modifying step, whose size the planner cannot know: without
        -- this it may hash whole tables for a few hundred works.
        PERFORM set_config('enable_hashjoin', 'off', true);
        PERFORM set_config('enable_mergejoin', 'off', true);

        WITH batch AS (
            DELETE FROM catalog_pending p
            WHERE p.work_id IN (SELECT q.work_id FROM catalog_pending q ORDER BY q.queued_at, q.work_id
                                LIMIT p_limit)
            RETURNING p.work_id
        ),
        texts AS (
            SELECT b.work_id,
                   string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                       FILTER (WHERE f.field NOT IN ('rights', 'rights_statement', 'rights_basis')) AS facts_text,
                   array_agg(DISTINCT f.field ORDER BY f.field) FILTER (WHERE f.field IS NOT NULL) AS fields
            FROM batch b
            LEFT JOIN art_facts f ON f.work_id = b.work_id
            GROUP BY b.work_id
        ),
        computed AS (
            SELECT w.id, w.seq, w.cat_search AS old_search, w.cat_year AS old_year, w.cat_fields AS old_fields,
                   catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text, x.facts_text)) AS search,
                   catalog_year_of(w.date_text) AS year,
                   coalesce(x.fields, '{}') AS fields
            FROM texts x
            JOIN art_works w ON w.id = x.work_id
        ),
        written AS (
            UPDATE art_works w
            SET cat_search = c.search, cat_year = c.year, cat_fields = c.fields
            FROM computed c
            WHERE w.id = c.id
              AND (c.old_search, c.old_year, c.old_fields) IS DISTINCT FROM (c.search, c.year, c.fields)
            RETURNING 1
        ),
        words AS (
            SELECT DISTINCT c.id AS work_id, x.word, c.seq
            FROM computed c
            CROSS JOIN LATERAL regexp_split_to_table(c.search, '\s+') AS x (word)
            WHERE c.search IS NOT NULL AND x.word <> ''
        ),
        gone AS (
            DELETE FROM cat_words o
            USING batch b
            WHERE o.work_id = b.work_id
              AND NOT EXISTS (SELECT 1 FROM words n WHERE n.work_id = o.work_id AND n.word = o.word)
            RETURNING 1
        ),
        posted AS (
            INSERT INTO cat_words AS o (work_id, word, seq)
            SELECT n.work_id, n.word, n.seq FROM words n ORDER BY n.work_id, n.word
            ON CONFLICT (work_id, word) DO UPDATE SET seq = EXCLUDED.seq
            WHERE o.seq IS DISTINCT FROM EXCLUDED.seq
            RETURNING 1
        ),
        spelt AS (
            INSERT INTO cat_lexicon (word)
            SELECT DISTINCT n.word FROM words n
            ON CONFLICT (word) DO NOTHING
            RETURNING 1
        )
        -- Every step runs to its end whether or not the result names it.
        SELECT count(*) INTO v_taken FROM batch;

        PERFORM set_config('enable_hashjoin', v_hash, true);
        PERFORM set_config('enable_mergejoin', v_merge, true);
        PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
        RETURN v_taken;
    END
    $fn$;

    -- Every posting again from the current search texts, and the lexicon from the postings; gives
    -- the number of postings.
    CREATE OR REPLACE FUNCTION catalog_rebuild_words() RETURNS bigint
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_postings bigint;
    BEGIN
        DELETE FROM cat_words;
        INSERT INTO cat_words (work_id, word, seq)
        SELECT DISTINCT w.id, x.word, w.seq
        FROM art_works w
        CROSS JOIN LATERAL regexp_split_to_table(w.cat_search, '\s+') AS x (word)
        WHERE w.cat_search IS NOT NULL AND x.word <> '';
        GET DIAGNOSTICS v_postings = ROW_COUNT;
        ANALYZE cat_words;
        DELETE FROM cat_lexicon;
        INSERT INTO cat_lexicon (word) SELECT DISTINCT c.word FROM cat_words c;
        ANALYZE cat_lexicon;
        RETURN v_postings;
    END
    $fn$;

    -- The full rebuild, by hand: for an initial load or a library adopted before this script ran.
    -- Gives the number of works with a search text afterwards.
    CREATE OR REPLACE FUNCTION catalog_rebuild_search() RETURNS bigint
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_searchable bigint;
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_rebuild_search', true);
        -- The writers' lock: the works' writer trigger asks for it, and no change runs beside this.
        PERFORM pg_advisory_xact_lock(7106060);
        PERFORM set_config('trezzolane.catalog_skip_positions', '1', true);

        WITH texts AS (
            SELECT f.work_id,
                   string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                       FILTER (WHERE f.field NOT IN ('rights', 'rights_statement', 'rights_basis')) AS facts_text,
                   array_agg(DISTINCT f.field ORDER BY f.field) AS fields
            FROM art_facts f
            GROUP BY f.work_id
        )
        UPDATE art_works w
        SET cat_search = catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text, x.facts_text)),
            cat_year = catalog_year_of(w.date_text),
            cat_fields = x.fields
        FROM texts x
        WHERE w.id = x.work_id
          AND (w.cat_search, w.cat_year, w.cat_fields)
              IS DISTINCT FROM (catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text, x.facts_text)),
                                catalog_year_of(w.date_text), x.fields);

        UPDATE art_works w
        SET cat_search = catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text)),
            cat_year = catalog_year_of(w.date_text),
            cat_fields = '{}'
        WHERE NOT EXISTS (SELECT 1 FROM art_facts f WHERE f.work_id = w.id)
          AND (w.cat_search, w.cat_year, w.cat_fields)
              IS DISTINCT FROM (catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text)),
                                catalog_year_of(w.date_text), '{}'::text[]);

        PERFORM catalog_refresh_counts();
        PERFORM catalog_rebuild_words();
        IF to_regclass('public.catalog_pending') IS NOT NULL THEN
            DELETE FROM catalog_pending;
        END IF;

        PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
        IF to_regprocedure('catalog_rebuild_positions()') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_rebuild_positions()';
        END IF;

        SELECT count(*) INTO v_searchable FROM art_works w WHERE w.cat_search IS NOT NULL;
        RETURN v_searchable;
    END
    $fn$;

    -- Makes an index of art_works unless one of that name already has exactly this definition, as
    -- pg_get_indexdef prints it; a definition printed differently only costs one rebuild.
    CREATE OR REPLACE FUNCTION catalog_ensure_index(p_name text, p_rest text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_want text := format('CREATE INDEX %I ON %s.art_works %s', p_name, quote_ident(current_schema()), p_rest);
        v_have text;
    BEGIN
        SELECT i.indexdef INTO v_have
        FROM pg_indexes i
        WHERE i.schemaname = current_schema() AND i.indexname = p_name;
        IF v_have IS DISTINCT FROM v_want THEN
            EXECUTE format('DROP INDEX IF EXISTS %s.%I', quote_ident(current_schema()), p_name);
            EXECUTE v_want;
        END IF;
    END
    $fn$;

    -- 7. Indexes.
    CREATE INDEX IF NOT EXISTS cat_idx_search_trgm ON art_works USING gin (cat_search gin_trgm_ops);
    CREATE INDEX IF NOT EXISTS cat_idx_fields_gin ON art_works USING gin (cat_fields);
    PERFORM catalog_ensure_index('cat_idx_arrival',
        'USING btree (seq, id) INCLUDE (source, source_id, title, artist_display, date_text, rights, has_picture, image_width_px, image_height_px, cat_year, withdrawn_at) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_arrival_seek', 'USING btree (seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_source', 'USING btree (source, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_rights', 'USING btree (rights, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_picture', 'USING btree (has_picture, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_year', 'USING btree (cat_year, seq, id) WHERE (withdrawn_at IS NULL)');
    CREATE INDEX IF NOT EXISTS cat_idx_title ON art_works (title, seq, id);
    CREATE INDEX IF NOT EXISTS cat_idx_artist ON art_works (artist_display, seq, id);
    CREATE INDEX IF NOT EXISTS cat_idx_changed ON art_works (updated_at DESC, seq, id);
    -- The anchors of the slice of every work, withdrawn ones too, find a moved work's neighbours in
    -- the arrival and date orders along these; the partial indexes above hold live works only, and
    -- without these each neighbour of that slice was a sort of the whole table.
    CREATE INDEX IF NOT EXISTS cat_idx_arrival_all ON art_works (seq, id);
    CREATE INDEX IF NOT EXISTS cat_idx_year_all ON art_works (cat_year, seq, id);
    PERFORM catalog_ensure_index('cat_idx_withdrawn',
        'USING btree (withdrawn_at, seq, id) WHERE (withdrawn_at IS NOT NULL)');
    CREATE INDEX IF NOT EXISTS idx_art_facts_field ON art_facts (field);
    -- Facts by (work, field) use the facts' own unique index.
    DROP INDEX IF EXISTS cat_idx_facts_field;
    DROP INDEX IF EXISTS cat_idx_facts_work_field;

    -- 8. Works laid out before this script have no search data: the first run queues them for the
    -- background catch-up, which makes them searchable in bounded batches.
    IF NOT EXISTS (SELECT 1 FROM layout_steps WHERE step = 'cat_search_backfill') THEN
        INSERT INTO catalog_pending (work_id)
        SELECT w.id FROM art_works w WHERE w.cat_search IS NULL
        ON CONFLICT (work_id) DO NOTHING;
        INSERT INTO layout_steps (step) VALUES ('cat_search_backfill');
    END IF;

    -- 9. Jump positions: for each common filtered view (a slice) and each order, the work at every
    --    1024th place, so a jump walks at most 1023 rows from the nearest anchor. The statement
    --    triggers of art_works keep them current; the upkeep functions skip them while they work
    --    (trezzolane.catalog_skip_positions = '1') and refresh once at the end.
    CREATE TABLE IF NOT EXISTS cat_order_positions (
        slice   text   NOT NULL,
        ord     text   NOT NULL,
        pos     bigint NOT NULL,
        work_id uuid   NOT NULL,
        PRIMARY KEY (slice, ord, pos)
    );
    CREATE UNIQUE INDEX IF NOT EXISTS cat_idx_order_positions_work ON cat_order_positions (slice, ord, work_id);

    CREATE OR REPLACE FUNCTION catalog_jump_bucket_width() RETURNS int
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$ SELECT 1024 $fn$;

    CREATE OR REPLACE FUNCTION catalog_position_orders() RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT ARRAY['arrival', 'title', 'artist', 'date', 'changed']
    $fn$;

    -- The slices a work belongs to; a work without a source has no source slices.
    CREATE OR REPLACE FUNCTION catalog_slices_of(p_withdrawn_at timestamptz, p_source text, p_rights text,
                                                 p_has_picture boolean) RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT array_remove(
            ARRAY['all'] || CASE WHEN p_withdrawn_at IS NULL
                                 THEN ARRAY['live', 'src:' || p_source, 'r:' || p_rights,
                                            'pic:' || p_has_picture::text,
                                            'src:' || p_source || '|r:' || p_rights]
                                 ELSE '{}'::text[] END,
            NULL)
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_work_slices(w art_works) RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT catalog_slices_of(w.withdrawn_at, w.source, w.rights, w.has_picture)
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_slice_where_sql(p_slice text) RETURNS text
    LANGUAGE plpgsql STABLE AS $fn$
    BEGIN
        IF p_slice = 'live' THEN
            RETURN 'w.withdrawn_at IS NULL';
        ELSIF p_slice = 'all' THEN
            RETURN 'TRUE';
        ELSIF p_slice LIKE 'src:%|r:%' THEN
            RETURN format('w.withdrawn_at IS NULL AND w.source = %L AND w.rights = %L',
                          split_part(split_part(p_slice, '|', 1), ':', 2),
                          split_part(split_part(p_slice, '|', 2), ':', 2));
        ELSIF p_slice LIKE 'src:%' THEN
            RETURN format('w.withdrawn_at IS NULL AND w.source = %L', split_part(p_slice, ':', 2));
        ELSIF p_slice LIKE 'r:%' THEN
            RETURN format('w.withdrawn_at IS NULL AND w.rights = %L', split_part(p_slice, ':', 2));
        ELSIF p_slice LIKE 'pic:%' THEN
            RETURN format('w.withdrawn_at IS NULL AND w.has_picture = %s',
                          CASE WHEN p_slice = 'pic:true' THEN 'true' ELSE 'false' END);
        END IF;
        RAISE EXCEPTION 'unknown position slice %', p_slice;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_ord_order_sql(p_ord text) RETURNS text
    LANGUAGE plpgsql STABLE AS $fn$
    BEGIN
        CASE p_ord
            WHEN 'arrival' THEN RETURN 'w.seq, w.id';
            WHEN 'title' THEN RETURN 'w.title NULLS LAST, w.seq, w.id';
            WHEN 'artist' THEN RETURN 'w.artist_display NULLS LAST, w.seq, w.id';
            WHEN 'date' THEN RETURN 'w.cat_year NULLS LAST, w.seq, w.id';
            WHEN 'changed' THEN RETURN 'w.updated_at DESC, w.seq, w.id';
            ELSE RAISE EXCEPTION 'unknown position order %', p_ord;
        END CASE;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_positions_skipped() RETURNS boolean
    LANGUAGE sql STABLE AS $fn$
        SELECT coalesce(current_setting('trezzolane.catalog_skip_positions', true), '') = '1'
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_rebuild_slice_ord_anchors(p_slice text, p_ord text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_bw    int  := catalog_jump_bucket_width();
        v_where text := catalog_slice_where_sql(p_slice);
        v_order text := catalog_ord_order_sql(p_ord);
    BEGIN
        DELETE FROM cat_order_positions WHERE slice = p_slice AND ord = p_ord;
        EXECUTE format(
            'INSERT INTO cat_order_positions (slice, ord, pos, work_id) '
            'SELECT $1, $2, ((x.rn - 1) / %1$s) * %1$s, x.id '
            'FROM (SELECT w.id, row_number() OVER (ORDER BY %2$s) AS rn FROM art_works w WHERE %3$s) x '
            'WHERE (x.rn - 1) %% %1$s = 0',
            v_bw, v_order, v_where)
        USING p_slice, p_ord;
    END
    $fn$;

    -- Every slice of the present works in every order: one sorted pass per order numbers the works
    -- within each of their slices at once, however many slices the rights and sources make.
    CREATE OR REPLACE FUNCTION catalog_rebuild_positions() RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_bw  int := catalog_jump_bucket_width();
        v_ord text;
    BEGIN
        IF catalog_positions_skipped() THEN
            RETURN;
        END IF;
        -- Everything is renumbered: what the transaction noted so far needs nothing more.
        IF to_regclass('pg_temp.catalog_positions_pending') IS NOT NULL THEN
            DELETE FROM catalog_positions_pending;
        END IF;
        DELETE FROM cat_order_positions;
        FOREACH v_ord IN ARRAY catalog_position_orders() LOOP
            EXECUTE format(
                'INSERT INTO cat_order_positions (slice, ord, pos, work_id) '
                'SELECT x.slice, $1, ((x.rn - 1) / %1$s) * %1$s, x.id '
                'FROM (SELECT s.slice, w.id, row_number() OVER (PARTITION BY s.slice ORDER BY %2$s) AS rn '
                '      FROM art_works w CROSS JOIN LATERAL unnest(catalog_work_slices(w)) AS s (slice)) x '
                'WHERE (x.rn - 1) %% %1$s = 0',
                v_bw, catalog_ord_order_sql(v_ord))
            USING v_ord;
        END LOOP;
        ANALYZE cat_order_positions;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_slices_for_touched(p_touched uuid[]) RETURNS text[]
    LANGUAGE sql STABLE AS $fn$
        SELECT coalesce(array_agg(DISTINCT s.slice), '{}')
        FROM art_works w
        CROSS JOIN LATERAL unnest(catalog_work_slices(w)) AS s (slice)
        WHERE w.id = ANY(p_touched)
    $fn$;

    -- Rebuilds the named (slice, order) pairs; a NULL or empty slice name is passed over.
    CREATE OR REPLACE FUNCTION catalog_refresh_slice_orders(p_slices text[], p_ords text[]) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_slice text;
        v_ord   text;
    BEGIN
        FOR v_slice, v_ord IN
            SELECT DISTINCT x.slice, x.ord
            FROM unnest(p_slices, p_ords) AS x (slice, ord)
            WHERE x.slice IS NOT NULL AND x.slice <> ''
            ORDER BY 1, 2
        LOOP
            PERFORM catalog_rebuild_slice_ord_anchors(v_slice, v_ord);
        END LOOP;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_refresh_slices(p_slices text[]) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF catalog_positions_skipped() OR p_slices IS NULL THEN
            RETURN;
        END IF;
        -- Anchors the transaction still owes first, so the slices renumbered here stay current.
        IF to_regprocedure('catalog_flush_positions()') IS NOT NULL THEN
            PERFORM catalog_flush_positions();
        END IF;
        PERFORM catalog_refresh_slice_orders(array_agg(s.slice), array_agg(o.ord))
        FROM (SELECT DISTINCT x AS slice FROM unnest(p_slices) AS x WHERE x IS NOT NULL AND x <> '') s
        CROSS JOIN unnest(catalog_position_orders()) AS o (ord);
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_refresh_positions(p_touched uuid[]) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF catalog_positions_skipped() OR p_touched IS NULL OR cardinality(p_touched) = 0 THEN
            RETURN;
        END IF;
        IF cardinality(p_touched) > 5000 THEN
            PERFORM catalog_rebuild_positions();
        ELSE
            PERFORM catalog_refresh_slices(catalog_slices_for_touched(p_touched));
        END IF;
    END
    $fn$;

    -- Whether a work's change can move it in an order or in or out of a slice.
    CREATE OR REPLACE FUNCTION catalog_order_keys_changed(o art_works, n art_works) RETURNS boolean
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT (n.title, n.artist_display, n.date_text, n.cat_year, n.seq, n.withdrawn_at, n.source, n.rights,
                n.has_picture, n.updated_at)
               IS DISTINCT FROM (o.title, o.artist_display, o.date_text, o.cat_year, o.seq, o.withdrawn_at, o.source,
                                 o.rights, o.has_picture, o.updated_at)
    $fn$;

    -- The orders in which a work that stays in a slice moved: an order's sequence depends only on
    -- which works the slice holds and on their keys in that order, so a slice is rebuilt only in
    -- the orders whose key changed (all five when the work entered or left the slice).
    CREATE OR REPLACE FUNCTION catalog_moved_orders(o art_works, n art_works) RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT array_remove(ARRAY[
            CASE WHEN o.seq IS DISTINCT FROM n.seq THEN 'arrival' END,
            CASE WHEN (o.title, o.seq) IS DISTINCT FROM (n.title, n.seq) THEN 'title' END,
            CASE WHEN (o.artist_display, o.seq) IS DISTINCT FROM (n.artist_display, n.seq) THEN 'artist' END,
            CASE WHEN (o.cat_year, o.seq) IS DISTINCT FROM (n.cat_year, n.seq) THEN 'date' END,
            CASE WHEN (o.updated_at, o.seq) IS DISTINCT FROM (n.updated_at, n.seq) THEN 'changed' END],
            NULL)
    $fn$;

    -- One work's move, entry or exit shifts every anchor between its old and new place by one
    -- place, so for a single changed work each anchor is replaced by its neighbour instead of
    -- renumbering the whole slice: an index probe per anchor in place of a sort of the slice.
    --
    -- Whether row `a` comes after row `b` in an order: nulls last, the changed order's time
    -- descending, ties broken by arrival number and id, as catalog_ord_order_sql sorts.
    DROP FUNCTION IF EXISTS catalog_ord_sort_key_sql(text, text);
    CREATE OR REPLACE FUNCTION catalog_ord_after(p_ord text, a art_works, b art_works) RETURNS boolean
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT CASE p_ord
            WHEN 'arrival' THEN ROW(a.seq, a.id) > ROW(b.seq, b.id)
            WHEN 'title' THEN ROW(a.title IS NULL, COALESCE(a.title, ''), a.seq, a.id)
                              > ROW(b.title IS NULL, COALESCE(b.title, ''), b.seq, b.id)
            WHEN 'artist' THEN ROW(a.artist_display IS NULL, COALESCE(a.artist_display, ''), a.seq, a.id)
                               > ROW(b.artist_display IS NULL, COALESCE(b.artist_display, ''), b.seq, b.id)
            WHEN 'date' THEN ROW(a.cat_year IS NULL, COALESCE(a.cat_year, 0), a.seq, a.id)
                             > ROW(b.cat_year IS NULL, COALESCE(b.cat_year, 0), b.seq, b.id)
            WHEN 'changed' THEN ROW(b.updated_at, a.seq, a.id) > ROW(a.updated_at, b.seq, b.id)
        END
    $fn$;

    -- How many of the first p_count anchors of a slice's order stand at or before the row p_key.
    -- The anchors still describe the order before the change, where the changed work p_x stood at
    -- p_was; their keys grow with their places, so a binary search reads about log2(p_count) of
    -- them instead of every anchor of the order.
    CREATE OR REPLACE FUNCTION catalog_anchors_up_to(p_slice text, p_ord text, p_count bigint, p_x uuid,
                                                     p_was art_works, p_key art_works) RETURNS bigint
    LANGUAGE plpgsql STABLE AS $fn$
    DECLARE
        v_bw    int    := catalog_jump_bucket_width();
        v_lo    bigint := 0;
        v_hi    bigint := p_count;
        v_mid   bigint;
        v_after boolean;
    BEGIN
        WHILE v_lo < v_hi LOOP
            v_mid := (v_lo + v_hi) / 2;
            SELECT catalog_ord_after(p_ord, CASE WHEN a.work_id = p_x THEN p_was ELSE r END, p_key) INTO v_after
            FROM cat_order_positions a
            LEFT JOIN art_works r ON r.id = a.work_id
            WHERE a.slice = p_slice AND a.ord = p_ord AND a.pos = v_mid * v_bw;
            IF coalesce(v_after, false) THEN
                v_hi := v_mid;
            ELSE
                v_lo := v_mid + 1;
            END IF;
        END LOOP;
        RETURN v_lo;
    END
    $fn$;

    -- The works of a slice just after (p_dir 'next') or just before ('prev') the row `r` in an
    -- order, as branches "(b, id)" that each read at most p_reach works along an order index; the
    -- branches in b order, each in its own order, give the neighbours in the slice's order.
    -- p_except is added to every branch's condition. The changed order's works of the same time
    -- are asked for as a range of one time: an equality would let the planner walk an arrival
    -- index and test each work's time, reading every work of the slice up to the neighbour when
    -- few share that time, where the changed order's own index starts at the neighbour.
    CREATE OR REPLACE FUNCTION catalog_ord_neighbours_sql(p_ord text, p_dir text, p_where text, p_except text, p_reach int)
    RETURNS text
    LANGUAGE plpgsql IMMUTABLE AS $fn$
    DECLARE
        v_sql text;
    BEGIN
        v_sql := CASE
            WHEN p_ord = 'arrival' AND p_dir = 'next' THEN
                '(#F1# (w.seq, w.id) > (r.seq, r.id) ORDER BY w.seq, w.id LIMIT #N#)'
            WHEN p_ord = 'arrival' THEN
                '(#F1# (w.seq, w.id) < (r.seq, r.id) ORDER BY w.seq DESC, w.id DESC LIMIT #N#)'
            WHEN p_ord = 'changed' AND p_dir = 'next' THEN
                '(#F1# w.updated_at >= r.updated_at AND w.updated_at <= r.updated_at AND (w.seq, w.id) > (r.seq, r.id) '
                'ORDER BY w.updated_at DESC, w.seq, w.id LIMIT #N#) UNION ALL '
                '(#F2# w.updated_at < r.updated_at ORDER BY w.updated_at DESC, w.seq, w.id LIMIT #N#)'
            WHEN p_ord = 'changed' THEN
                '(#F1# w.updated_at >= r.updated_at AND w.updated_at <= r.updated_at AND (w.seq, w.id) < (r.seq, r.id) '
                'ORDER BY w.updated_at, w.seq DESC, w.id DESC LIMIT #N#) UNION ALL '
                '(#F2# w.updated_at > r.updated_at ORDER BY w.updated_at, w.seq DESC, w.id DESC LIMIT #N#)'
            WHEN p_dir = 'next' THEN
                '(#F1# r.#K# IS NOT NULL AND (w.#K#, w.seq, w.id) > (r.#K#, r.seq, r.id) '
                'ORDER BY w.#K#, w.seq, w.id LIMIT #N#) UNION ALL '
                '(#F2# r.#K# IS NOT NULL AND w.#K# IS NULL ORDER BY w.#K#, w.seq, w.id LIMIT #N#) UNION ALL '
                '(#F3# r.#K# IS NULL AND w.#K# IS NULL AND (w.seq, w.id) > (r.seq, r.id) '
                'ORDER BY w.#K#, w.seq, w.id LIMIT #N#)'
            ELSE
                '(#F1# r.#K# IS NOT NULL AND (w.#K#, w.seq, w.id) < (r.#K#, r.seq, r.id) '
                'ORDER BY w.#K# DESC, w.seq DESC, w.id DESC LIMIT #N#) UNION ALL '
                '(#F2# r.#K# IS NULL AND w.#K# IS NULL AND (w.seq, w.id) < (r.seq, r.id) '
                'ORDER BY w.#K# DESC, w.seq DESC, w.id DESC LIMIT #N#) UNION ALL '
                '(#F3# r.#K# IS NULL AND w.#K# IS NOT NULL ORDER BY w.#K# DESC, w.seq DESC, w.id DESC LIMIT #N#)'
        END;
        IF p_ord NOT IN ('arrival', 'changed') THEN
            v_sql := replace(v_sql, '#K#', CASE p_ord WHEN 'title' THEN 'title' WHEN 'artist' THEN 'artist_display'
                                                      WHEN 'date' THEN 'cat_year' END);
            IF p_ord NOT IN ('title', 'artist', 'date') THEN
                RAISE EXCEPTION 'unknown position order %', p_ord;
            END IF;
        END IF;
        -- The slice's condition goes in last: it holds quoted source and rights values.
        v_sql := replace(v_sql, '#N#', p_reach::text);
        FOR b IN 1..3 LOOP
            v_sql := replace(v_sql, '#F' || b || '#',
                             'SELECT ' || b || ' AS b, w.id FROM art_works w WHERE #W#' || p_except || ' AND');
        END LOOP;
        RETURN replace(v_sql, '#W#', p_where);
    END
    $fn$;

    -- The anchors of one slice in the orders p_ords after one work changed: p_old is its row before
    -- (NULL when it was not in the slice), p_new its row now (NULL when it is not in the slice any
    -- more). Only the anchors between the work's old and new place move, each by one place: to its
    -- neighbour on the side the work came from (a work that entered the slice pushes every anchor
    -- after it one place later, one that left pulls them one place earlier). A binary search over
    -- the anchors finds that range in each order, and the orders are shifted together, one
    -- statement per step over all of them. The rare cases (an order without anchors, the last
    -- anchor's work leaving, a new anchor due at the end) rebuild that order of the slice.
    DROP FUNCTION IF EXISTS catalog_shift_anchors(text, text, art_works, art_works);
    CREATE OR REPLACE FUNCTION catalog_shift_anchors(p_slice text, p_ords text[], p_old art_works, p_new art_works)
    RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_where    text := catalog_slice_where_sql(p_slice);
        v_x        uuid := coalesce(p_new.id, p_old.id);
        v_bw       int  := catalog_jump_bucket_width();
        v_first    text := '(SELECT x.id FROM (%s) x ORDER BY x.b LIMIT 1)';
        v_ords     text[];
        v_lasts    bigint[];
        v_empty    text[];
        v_ord      text;
        v_from     bigint;
        v_to       bigint;
        v_later    boolean;
        v_branches text[] := '{}';
        v_m_ords   text[];
        v_m_pos    bigint[];
        v_m_works  uuid[];
        v_held     text[];
        v_held_pos bigint[];
        v_i        int;
        v_s        uuid;
        v_before   boolean;
        v_occ      uuid;
        v_last     uuid;
        v_after    bigint;
    BEGIN
        SELECT coalesce(array_agg(x.ord ORDER BY x.ord) FILTER (WHERE x.last IS NOT NULL), '{}'),
               coalesce(array_agg(x.last ORDER BY x.ord) FILTER (WHERE x.last IS NOT NULL), '{}'),
               coalesce(array_agg(x.ord ORDER BY x.ord) FILTER (WHERE x.last IS NULL), '{}')
        INTO v_ords, v_lasts, v_empty
        FROM (SELECT o.ord,
                     (SELECT max(a.pos) FROM cat_order_positions a WHERE a.slice = p_slice AND a.ord = o.ord) AS last
              FROM (SELECT DISTINCT u AS ord FROM unnest(p_ords) AS u) o) x;
        FOREACH v_ord IN ARRAY v_empty LOOP
            PERFORM catalog_rebuild_slice_ord_anchors(p_slice, v_ord);
        END LOOP;
        IF cardinality(v_ords) = 0 THEN
            RETURN;
        END IF;

        -- Every other anchor between the two places, as [v_from, v_to) counted in anchors. Whether
        -- the work now stands later decides the side its neighbour is taken from (a new arrival
        -- number with the same key moves the work only among the works of that key, and the
        -- range is then empty unless an anchor of that key lies between).
        FOR v_i IN 1..cardinality(v_ords) LOOP
            v_ord := v_ords[v_i];
            IF p_old.id IS NOT NULL AND p_new.id IS NOT NULL THEN
                v_later := catalog_ord_after(v_ord, p_new, p_old);
                v_from := catalog_anchors_up_to(p_slice, v_ord, v_lasts[v_i] / v_bw + 1, v_x, p_old,
                                                CASE WHEN v_later THEN p_old ELSE p_new END);
                v_to := catalog_anchors_up_to(p_slice, v_ord, v_lasts[v_i] / v_bw + 1, v_x, p_old,
                                              CASE WHEN v_later THEN p_new ELSE p_old END);
            ELSE
                v_later := p_new.id IS NULL;
                v_from := catalog_anchors_up_to(p_slice, v_ord, v_lasts[v_i] / v_bw + 1, v_x, p_old,
                                                coalesce(p_new, p_old));
                v_to := v_lasts[v_i] / v_bw + 1;
            END IF;
            IF v_from < v_to THEN
                v_branches := v_branches || format(
                    'SELECT %1$L::text, a.pos, %2$s FROM cat_order_positions a '
                    'JOIN art_works r ON r.id = a.work_id '
                    'WHERE a.slice = $1 AND a.ord = %1$L AND a.pos >= %3$s AND a.pos < %4$s AND a.work_id <> $2',
                    v_ord,
                    format(v_first, catalog_ord_neighbours_sql(v_ord, CASE WHEN v_later THEN 'next' ELSE 'prev' END,
                                                                v_where, '', 1)),
                    v_from * v_bw, v_to * v_bw);
            END IF;
        END LOOP;
        v_m_ords := '{}';
        v_m_pos := '{}';
        v_m_works := '{}';
        IF cardinality(v_branches) > 0 THEN
            EXECUTE 'SELECT coalesce(array_agg(m.ord), ''{}''), coalesce(array_agg(m.pos), ''{}''), '
                    '       coalesce(array_agg(m.work_id), ''{}'') '
                    'FROM (' || array_to_string(v_branches, ' UNION ALL ') || ') m (ord, pos, work_id)'
            INTO v_m_ords, v_m_pos, v_m_works
            USING p_slice, v_x;
        END IF;

        -- The anchors the work itself held: the work after its old place, or the one before that
        -- when the work's new place comes first.
        SELECT array_agg(a.ord ORDER BY a.ord), array_agg(a.pos ORDER BY a.ord) INTO v_held, v_held_pos
        FROM cat_order_positions a
        WHERE a.slice = p_slice AND a.ord = ANY(v_ords) AND a.work_id = v_x;
        FOR v_i IN 1..coalesce(cardinality(v_held), 0) LOOP
            v_ord := v_held[v_i];
            v_s := NULL;
            IF p_old.id IS NOT NULL THEN
                EXECUTE format('SELECT %s FROM (SELECT ($2::art_works).*) r',
                               format(v_first, catalog_ord_neighbours_sql(v_ord, 'next', v_where, ' AND w.id <> $1', 1)))
                INTO v_s USING v_x, p_old;
            END IF;
            IF v_s IS NULL THEN
                SELECT coalesce(array_agg(m.ord), '{}'), coalesce(array_agg(m.pos), '{}'),
                       coalesce(array_agg(m.work_id), '{}')
                INTO v_m_ords, v_m_pos, v_m_works
                FROM unnest(v_m_ords, v_m_pos, v_m_works) AS m (ord, pos, work_id)
                WHERE m.ord <> v_ord;
                v_ords := array_remove(v_ords, v_ord);
                PERFORM catalog_rebuild_slice_ord_anchors(p_slice, v_ord);
                CONTINUE;
            END IF;
            v_occ := v_s;
            IF p_new.id IS NOT NULL THEN
                SELECT catalog_ord_after(v_ord, r, p_new) INTO v_before FROM art_works r WHERE r.id = v_s;
                IF v_before THEN
                    EXECUTE format('SELECT %s FROM art_works r WHERE r.id = $1',
                                   format(v_first, catalog_ord_neighbours_sql(v_ord, 'prev', v_where, '', 1)))
                    INTO v_occ USING v_s;
                END IF;
            END IF;
            v_m_ords := v_m_ords || v_ord;
            v_m_pos := v_m_pos || v_held_pos[v_i];
            v_m_works := v_m_works || v_occ;
        END LOOP;

        -- Every place named is written again (a shifted anchor always changes its work).
        IF cardinality(v_m_ords) > 0 THEN
            DELETE FROM cat_order_positions a
            USING unnest(v_m_ords, v_m_pos) AS s (ord, pos)
            WHERE a.slice = p_slice AND a.ord = s.ord AND a.pos = s.pos;
            INSERT INTO cat_order_positions (slice, ord, pos, work_id)
            SELECT p_slice, s.ord, s.pos, s.work_id
            FROM unnest(v_m_ords, v_m_pos, v_m_works) AS s (ord, pos, work_id)
            WHERE s.work_id IS NOT NULL;
        END IF;

        -- A work that joined the slice may make it long enough for one more anchor. The works after
        -- the last anchor number the slice's size less that anchor's place, which is the same in
        -- every order (anchors sit at the same places of each), so one walk along one order's index
        -- answers for all of them.
        IF p_new.id IS NOT NULL AND p_old.id IS NULL AND cardinality(v_ords) > 0 THEN
            SELECT a.work_id INTO v_last FROM cat_order_positions a
            WHERE a.slice = p_slice AND a.ord = v_ords[1] ORDER BY a.pos DESC LIMIT 1;
            EXECUTE format('SELECT count(*) FROM art_works r CROSS JOIN LATERAL (%s) x WHERE r.id = $1',
                           catalog_ord_neighbours_sql(v_ords[1], 'next', v_where, '', v_bw))
            INTO v_after USING v_last;
            IF v_after >= v_bw THEN
                FOREACH v_ord IN ARRAY v_ords LOOP
                    PERFORM catalog_rebuild_slice_ord_anchors(p_slice, v_ord);
                END LOOP;
            END IF;
        END IF;
    END
    $fn$;

    -- The anchors after one work changed from p_old to p_new (either NULL for a work added or
    -- removed): every slice it entered or left in every order, every slice it stayed in only in the
    -- orders it moved in.
    CREATE OR REPLACE FUNCTION catalog_shift_for_work(p_old art_works, p_new art_works) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_old_slices text[] := CASE WHEN p_old.id IS NULL THEN '{}' ELSE catalog_work_slices(p_old) END;
        v_new_slices text[] := CASE WHEN p_new.id IS NULL THEN '{}' ELSE catalog_work_slices(p_new) END;
        v_moved      text[] := CASE WHEN p_old.id IS NULL OR p_new.id IS NULL THEN '{}'
                                    ELSE catalog_moved_orders(p_old, p_new) END;
        v_slice      text;
        v_ords       text[];
    BEGIN
        IF catalog_positions_skipped() THEN
            RETURN;
        END IF;
        FOR v_slice, v_ords IN
            SELECT x.slice, array_agg(x.ord ORDER BY x.ord)
            FROM (SELECT DISTINCT s.slice, o.ord
                  FROM unnest(v_old_slices || v_new_slices) AS s (slice)
                  CROSS JOIN unnest(catalog_position_orders()) AS o (ord)
                  WHERE NOT (s.slice = ANY(v_old_slices) AND s.slice = ANY(v_new_slices))
                     OR o.ord = ANY(v_moved)) x
            GROUP BY x.slice
            ORDER BY x.slice
        LOOP
            PERFORM catalog_shift_anchors(
                v_slice, v_ords,
                CASE WHEN v_slice = ANY(v_old_slices) THEN p_old END,
                CASE WHEN v_slice = ANY(v_new_slices) THEN p_new END);
        END LOOP;
    END
    $fn$;

    -- The works a transaction moved, each with its row from before the transaction's first change
    -- of it (present false: the work did not exist then). The anchors follow once, at commit, so
    -- an apply that writes thousands of works one statement at a time settles them in one go.
    CREATE OR REPLACE FUNCTION catalog_positions_pending_table() RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        CREATE TEMP TABLE IF NOT EXISTS catalog_positions_pending (
            id             uuid PRIMARY KEY,
            present        boolean NOT NULL,
            seq            bigint,
            title          text,
            artist_display text,
            date_text      text,
            cat_year       int,
            withdrawn_at   timestamptz,
            source         text,
            rights         text,
            has_picture    boolean,
            updated_at     timestamptz
        ) ON COMMIT DROP;
    END
    $fn$;

    -- Notes works moved while the positions were skipped (the upkeep after a change), with their
    -- rows from before the upkeep in catalog_order_before.
    CREATE OR REPLACE FUNCTION catalog_positions_note_moved(p_moved uuid[]) RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        PERFORM catalog_positions_pending_table();
        INSERT INTO catalog_positions_pending
        SELECT b.id, true, b.seq, b.title, b.artist_display, b.date_text, b.cat_year, b.withdrawn_at, b.source,
               b.rights, b.has_picture, b.updated_at
        FROM catalog_order_before b
        WHERE b.id = ANY(p_moved)
        ON CONFLICT (id) DO NOTHING;
        -- Without a flush queued for the commit (every write skipped the positions), now.
        IF coalesce(current_setting('trezzolane.catalog_positions_flush', true), '') <> '1' THEN
            PERFORM catalog_flush_positions();
        END IF;
    END
    $fn$;

    -- Brings the anchors up to the works noted as moved: one work shifts its neighbours, more
    -- rebuild the slices and orders they moved in, more than 5000 rebuild everything.
    CREATE OR REPLACE FUNCTION catalog_flush_positions() RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_count  bigint;
        v_old    art_works;
        v_new    art_works;
        v_p      record;
        v_slices text[];
        v_ords   text[];
    BEGIN
        IF to_regclass('pg_temp.catalog_positions_pending') IS NULL OR catalog_positions_skipped() THEN
            RETURN;
        END IF;
        SELECT count(*) INTO v_count FROM catalog_positions_pending;
        IF v_count = 0 THEN
            RETURN;
        END IF;
        IF v_count > 5000 THEN
            DELETE FROM catalog_positions_pending;
            PERFORM catalog_rebuild_positions();
            RETURN;
        END IF;
        IF v_count = 1 THEN
            SELECT * INTO v_p FROM catalog_positions_pending;
            DELETE FROM catalog_positions_pending;
            IF v_p.present THEN
                v_old.id := v_p.id;
                v_old.seq := v_p.seq;
                v_old.title := v_p.title;
                v_old.artist_display := v_p.artist_display;
                v_old.date_text := v_p.date_text;
                v_old.cat_year := v_p.cat_year;
                v_old.withdrawn_at := v_p.withdrawn_at;
                v_old.source := v_p.source;
                v_old.rights := v_p.rights;
                v_old.has_picture := v_p.has_picture;
                v_old.updated_at := v_p.updated_at;
            END IF;
            SELECT w.* INTO v_new FROM art_works w WHERE w.id = v_p.id;
            IF v_old.id IS NOT NULL AND v_new.id IS NOT NULL AND NOT catalog_order_keys_changed(v_old, v_new) THEN
                RETURN;
            END IF;
            PERFORM catalog_shift_for_work(v_old, v_new);
            RETURN;
        END IF;
        -- A slice a work entered or left changes in every order; one it stayed in only in the
        -- orders it moved in.
        WITH moves AS (
            SELECT CASE WHEN p.present
                        THEN catalog_slices_of(p.withdrawn_at, p.source, p.rights, p.has_picture)
                        ELSE '{}' END AS old_slices,
                   CASE WHEN w.id IS NULL THEN '{}' ELSE catalog_work_slices(w) END AS new_slices,
                   array_remove(ARRAY[
                       CASE WHEN (p.seq) IS DISTINCT FROM (w.seq) THEN 'arrival' END,
                       CASE WHEN (p.title, p.seq) IS DISTINCT FROM (w.title, w.seq) THEN 'title' END,
                       CASE WHEN (p.artist_display, p.seq) IS DISTINCT FROM (w.artist_display, w.seq) THEN 'artist' END,
                       CASE WHEN (p.cat_year, p.seq) IS DISTINCT FROM (w.cat_year, w.seq) THEN 'date' END,
                       CASE WHEN (p.updated_at, p.seq) IS DISTINCT FROM (w.updated_at, w.seq) THEN 'changed' END],
                       NULL) AS moved
            FROM catalog_positions_pending p
            LEFT JOIN art_works w ON w.id = p.id
        )
        SELECT array_agg(x.slice), array_agg(x.ord) INTO v_slices, v_ords
        FROM (
            SELECT s.slice, o.ord
            FROM moves m
            CROSS JOIN LATERAL unnest(m.old_slices || m.new_slices) AS s (slice)
            CROSS JOIN unnest(catalog_position_orders()) AS o (ord)
            WHERE NOT (s.slice = ANY(m.old_slices) AND s.slice = ANY(m.new_slices))
            UNION
            SELECT s.slice, o.ord
            FROM moves m
            CROSS JOIN LATERAL unnest(m.old_slices) AS s (slice)
            CROSS JOIN LATERAL unnest(m.moved) AS o (ord)
            WHERE s.slice = ANY(m.new_slices)) x;
        DELETE FROM catalog_positions_pending;
        IF v_slices IS NOT NULL THEN
            PERFORM catalog_refresh_slice_orders(v_slices, v_ords);
        END IF;
    END
    $fn$;

    -- Each statement notes the works it moved; nothing while the positions are skipped.
    CREATE OR REPLACE FUNCTION catalog_trg_art_works_positions_stmt() RETURNS trigger
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_nestloop text;
    BEGIN
        IF catalog_positions_skipped() THEN
            RETURN NULL;
        END IF;
        PERFORM catalog_positions_pending_table();
        -- The transition tables have no statistics and no index: a nested loop over them is
        -- quadratic.
        v_nestloop := current_setting('enable_nestloop');
        PERFORM set_config('enable_nestloop', 'off', true);
        IF TG_OP = 'INSERT' THEN
            INSERT INTO catalog_positions_pending (id, present)
            SELECT r.id, false FROM new_rows r
            ON CONFLICT (id) DO NOTHING;
        ELSIF TG_OP = 'DELETE' THEN
            INSERT INTO catalog_positions_pending
            SELECT o.id, true, o.seq, o.title, o.artist_display, o.date_text, o.cat_year, o.withdrawn_at, o.source,
                   o.rights, o.has_picture, o.updated_at
            FROM old_rows o
            ON CONFLICT (id) DO NOTHING;
        ELSE
            INSERT INTO catalog_positions_pending
            SELECT o.id, true, o.seq, o.title, o.artist_display, o.date_text, o.cat_year, o.withdrawn_at, o.source,
                   o.rights, o.has_picture, o.updated_at
            FROM old_rows o
            JOIN new_rows n ON n.id = o.id
            WHERE catalog_order_keys_changed(o, n)
            ON CONFLICT (id) DO NOTHING;
        END IF;
        PERFORM set_config('enable_nestloop', v_nestloop, true);
        RETURN NULL;
    END
    $fn$;

    -- One flush per transaction: the first write of art_works queues it for the commit.
    CREATE OR REPLACE FUNCTION catalog_positions_claim_flush() RETURNS boolean
    LANGUAGE plpgsql VOLATILE AS $fn$
    BEGIN
        -- A writer that skips the positions rebuilds them itself, and may rebuild indexes of
        -- art_works, which a queued event would forbid.
        IF catalog_positions_skipped()
           OR coalesce(current_setting('trezzolane.catalog_positions_flush', true), '') = '1' THEN
            RETURN false;
        END IF;
        PERFORM set_config('trezzolane.catalog_positions_flush', '1', true);
        RETURN true;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_trg_art_works_positions_flush() RETURNS trigger
    LANGUAGE plpgsql AS $fn$
    BEGIN
        PERFORM catalog_flush_positions();
        RETURN NULL;
    END
    $fn$;

    DROP TRIGGER IF EXISTS cat_trg_art_works_positions_ins ON art_works;
    CREATE TRIGGER cat_trg_art_works_positions_ins AFTER INSERT ON art_works
        REFERENCING NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION catalog_trg_art_works_positions_stmt();
    DROP TRIGGER IF EXISTS cat_trg_art_works_positions_upd ON art_works;
    CREATE TRIGGER cat_trg_art_works_positions_upd AFTER UPDATE ON art_works
        REFERENCING NEW TABLE AS new_rows OLD TABLE AS old_rows
        FOR EACH STATEMENT EXECUTE FUNCTION catalog_trg_art_works_positions_stmt();
    DROP TRIGGER IF EXISTS cat_trg_art_works_positions_del ON art_works;
    CREATE TRIGGER cat_trg_art_works_positions_del AFTER DELETE ON art_works
        REFERENCING OLD TABLE AS old_rows
        FOR EACH STATEMENT EXECUTE FUNCTION catalog_trg_art_works_positions_stmt();
    DROP TRIGGER IF EXISTS cat_trg_art_works_positions_flush ON art_works;
    CREATE CONSTRAINT TRIGGER cat_trg_art_works_positions_flush AFTER INSERT OR UPDATE OR DELETE ON art_works
        DEFERRABLE INITIALLY DEFERRED
        FOR EACH ROW WHEN (catalog_positions_claim_flush())
        EXECUTE FUNCTION catalog_trg_art_works_positions_flush();

    INSERT INTO layout_steps (step) VALUES (version_step) ON CONFLICT (step) DO NOTHING;
END
$catalog$;
