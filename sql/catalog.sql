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

    -- The words of a search text, split at white space, each cut to its first 500 characters: an
    -- index row holds about 2.7 kB, and a file may hold a run of thousands of characters without a
    -- space. A search's candidates from the words are checked against the whole text.
    CREATE OR REPLACE FUNCTION catalog_split_words(t text) RETURNS SETOF text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT left(x.w, 500) FROM regexp_split_to_table(t, '\s+') AS x (w)
    $fn$;

    -- 3. Postings: a word's works in arrival order. A work's postings are reached by its id alone;
    --    each writer of them holds the writers' lock and writes a work's words once each (the
    --    catch-up and the rebuild delete a work's postings before writing its distinct words, the
    --    upkeep of a small change writes only those missing). A unique key on (work, word) made
    --    every posting land in a second index as wide as the word index (and five times the size
    --    of this one, whose entries of one work share a key), for a check no writer needs.
    CREATE TABLE IF NOT EXISTS cat_words (
        work_id uuid NOT NULL,
        word    text NOT NULL
    );
    ALTER TABLE cat_words ADD COLUMN IF NOT EXISTS seq bigint;
    CREATE INDEX IF NOT EXISTS cat_idx_words_work ON cat_words (work_id);
    ALTER TABLE cat_words DROP CONSTRAINT IF EXISTS cat_words_pkey;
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
            CROSS JOIN LATERAL catalog_split_words(w.cat_search) AS x (word)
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

    -- The counts again when a statement of this transaction on the works added or removed one, or
    -- moved one between live and withdrawn (the statement triggers of the works note it), or when there
    -- are none yet. Counting a library of a million works reads the whole table, a few hundred
    -- milliseconds that a title correction has no need to pay.
    CREATE OR REPLACE FUNCTION catalog_refresh_counts_if_moved() RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        IF coalesce(current_setting('trezzolane.catalog_counts_moved', true), '') = '1'
           OR NOT EXISTS (SELECT 1 FROM library_counts k WHERE k.key = 'works') THEN
            PERFORM catalog_refresh_counts();
            PERFORM set_config('trezzolane.catalog_counts_moved', '0', true);
        END IF;
    END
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
    -- Whether the words of the work's search text as it stands are in the lexicon already: the
    -- upkeep of a large change puts them there when it queues the works, so the catch-up need not
    -- try them again unless it changes that text.
    ALTER TABLE catalog_pending ADD COLUMN IF NOT EXISTS words_known boolean NOT NULL DEFAULT false;
    -- The catch-up takes the oldest first, in (queued_at, work_id) order. One change queues all its
    -- works at the same moment, so an index of the time alone leaves every batch sorting the whole
    -- queue; an index of the time alone from an earlier layout is made again.
    IF EXISTS (SELECT 1 FROM pg_indexes i
               WHERE i.schemaname = current_schema() AND i.indexname = 'catalog_pending_queued'
                 AND i.indexdef NOT LIKE '%(queued_at, work_id)') THEN
        DROP INDEX catalog_pending_queued;
    END IF;
    CREATE INDEX IF NOT EXISTS catalog_pending_queued ON catalog_pending (queued_at, work_id);
    -- Where the last batch of the catch-up ended in that order. The queue is emptied from its head,
    -- and until the server may clear them (not while any older transaction runs, such as a backup)
    -- the removed entries stay in the index: a batch that started from the head would step over
    -- every one of them. A batch starts after this key instead, and from the head only when
    -- nothing lies after it (a work queued by a change that began before the last batch sorts
    -- before it).
    CREATE TABLE IF NOT EXISTS catalog_pending_head (
        one       boolean     PRIMARY KEY DEFAULT true CHECK (one),
        queued_at timestamptz NOT NULL,
        work_id   uuid        NOT NULL
    );

    -- Works touched by one change from which the search upkeep is left to the catch-up.
    CREATE OR REPLACE FUNCTION catalog_defer_at() RETURNS int
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 2000 $fn$;

    -- Works touched by one change from which the works are analysed again before it commits.
    CREATE OR REPLACE FUNCTION catalog_analyze_at() RETURNS int
    LANGUAGE sql IMMUTABLE AS $fn$ SELECT 5000 $fn$;

    -- Brings the search columns and postings of the works in catalog_touch up to date; rows already
    -- current are not written. Runs inside a transaction that holds the writer lock, after the
    -- caller has analysed catalog_touch (catalog_after_apply does as soon as it fills it).
    CREATE OR REPLACE FUNCTION catalog_recompute_touched() RETURNS void
    LANGUAGE plpgsql AS $fn$
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_recompute_touched', true);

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
        CROSS JOIN LATERAL catalog_split_words(w.cat_search) AS x (word)
        WHERE w.cat_search IS NOT NULL AND x.word <> '';
        ANALYZE catalog_new_words;

        DELETE FROM cat_words c
        USING catalog_touch t
        WHERE c.work_id = t.work_id
          AND NOT EXISTS (SELECT 1 FROM catalog_new_words n WHERE n.work_id = c.work_id AND n.word = c.word);

        -- The postings are reached through the works alone: a plan that looked each word up would
        -- walk the word's postings of every work, and the postings' statistics stay stale for
        -- minutes after a bring-in, long enough to choose it. Every posting of a work carries the
        -- work's arrival number.
        UPDATE cat_words c SET seq = w.seq
        FROM catalog_touch t
        JOIN art_works w ON w.id = t.work_id
        WHERE c.work_id = t.work_id AND c.seq IS DISTINCT FROM w.seq;

        WITH held AS MATERIALIZED (
            SELECT c.work_id, c.word
            FROM catalog_touch t
            JOIN cat_words c ON c.work_id = t.work_id
        )
        INSERT INTO cat_words (work_id, word, seq)
        SELECT n.work_id, n.word, n.seq
        FROM catalog_new_words n
        WHERE NOT EXISTS (SELECT 1 FROM held h WHERE h.work_id = n.work_id AND h.word = n.word)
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
        v_analyse boolean := true;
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
            -- Not the works of rows the apply (or its undo) left as they are.
            SELECT DISTINCT r.work_id FROM trezzolane_workspace.staged_set_rows r
            WHERE r.set_id = v_set
              AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.set_rows_kept k
                              WHERE k.set_id = v_set AND k.n = r.n);
        ELSE
            -- The promotion's own events, read by their key alone: before the history is first
            -- analysed after a bring-in, the planner also walked the index of every work's events
            -- (a million entries) to intersect it with the few of this promotion.
            INSERT INTO catalog_touch (work_id)
            WITH mine AS MATERIALIZED (
                SELECT e.entity_type, e.entity_id FROM archive_events e WHERE e.promotion_id = v_receipt
            )
            SELECT DISTINCT m.entity_id
            FROM mine m
            WHERE m.entity_type = 'work' AND m.entity_id IS NOT NULL;
        END IF;
        GET DIAGNOSTICS v_touched = ROW_COUNT;

        IF v_touched = 0 THEN
            PERFORM catalog_refresh_counts_if_moved();
            PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
            RETURN;
        END IF;
        -- The temporary tables have no statistics of their own: unanalysed, the touched works are
        -- guessed at thousands, and a correction of one work would read every work and every
        -- posting by hashing instead of probing the rows of its work.
        ANALYZE catalog_touch;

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
            INSERT INTO catalog_pending (work_id, words_known)
            SELECT t.work_id, true FROM catalog_touch t ORDER BY t.work_id
            ON CONFLICT (work_id) DO UPDATE SET queued_at = now(), words_known = true;
            -- The words of the works waiting for it are known to spelling correction at once (a new
            -- work comes with its search text); their postings follow with the catch-up.
            INSERT INTO cat_lexicon (word)
            SELECT DISTINCT x.word
            FROM catalog_touch t
            JOIN art_works w ON w.id = t.work_id
            CROSS JOIN LATERAL catalog_split_words(w.cat_search) AS x (word)
            WHERE w.cat_search IS NOT NULL AND x.word <> ''
            ON CONFLICT (word) DO NOTHING;
        ELSE
            PERFORM catalog_recompute_touched();
        END IF;

        PERFORM catalog_refresh_counts_if_moved();
        PERFORM set_config('trezzolane.catalog_skip_positions', '0', true);
        -- A large change leaves the planner's picture of the works stale until the autovacuum
        -- comes round; the next page is planned on fresh statistics instead. Not while the upkeep
        -- rebuilds the works' indexes (REINDEX CONCURRENTLY): the rebuild holds the table and
        -- waits for this transaction, so the analyse would wait for it and the server end the
        -- change as a deadlock. The lock is tried first, so a rebuild that starts meanwhile waits
        -- for the change; anything else that holds it (an autovacuum) is waited for.
        IF v_touched >= catalog_analyze_at() THEN
            BEGIN
                LOCK TABLE art_works IN SHARE UPDATE EXCLUSIVE MODE NOWAIT;
            EXCEPTION WHEN lock_not_available THEN
                IF to_regprocedure('trezzolane_workspace.index_build_running(regclass)') IS NOT NULL
                   AND trezzolane_workspace.index_build_running('art_works'::regclass) THEN
                    v_analyse := false;
                END IF;
            END;
            IF v_analyse THEN
                ANALYZE art_works;
            END IF;
        END IF;

        SELECT array_agg(b.id ORDER BY b.id) INTO v_moved
        FROM catalog_touch t
        JOIN catalog_order_before b ON b.id = t.work_id
        JOIN art_works w ON w.id = t.work_id
        WHERE (w.title, w.artist_display, w.date_text, w.cat_year, w.seq, w.withdrawn_at, w.source, w.rights,
               w.has_picture, w.updated_at)
              IS DISTINCT FROM (b.title, b.artist_display, b.date_text, b.cat_year, b.seq, b.withdrawn_at, b.source,
                                b.rights, b.has_picture, b.updated_at);
        -- The moved works join those the change's own statements noted; the jump blocks follow at
        -- commit, once for the whole transaction.
        IF v_moved IS NOT NULL AND to_regprocedure('catalog_positions_note_moved(uuid[])') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_positions_note_moved($1)' USING v_moved;
        ELSIF v_moved IS NOT NULL AND to_regprocedure('catalog_refresh_positions(uuid[])') IS NOT NULL THEN
            EXECUTE 'SELECT catalog_refresh_positions($1)' USING v_moved;
        END IF;
    END
    $fn$;

    -- One batch of the background catch-up, in its own short transaction under the writers' lock:
    -- the oldest queued works are taken off the queue, their search columns written where they
    -- changed, and the postings of those whose words or arrival number changed deleted and written
    -- again, with their new words in the lexicon. Every step reaches the tables through the batch's
    -- work ids (an index condition on each table), so a batch costs what its works cost however
    -- long the queue or the library, and no join at the level of words is left to the planner. The
    -- two reading steps keep their plans from batch to batch: each reaches its tables by the ids
    -- alone, so one plan serves ten works or five hundred, and planning them again cost a few
    -- milliseconds of every batch. The writes are planned with the batch in hand (EXECUTE). No
    -- join method is switched off, so the triggers of art_works run as they do for every other
    -- writer (the jump blocks follow a work whose year changed at the commit).
    CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_head_at    timestamptz;
        v_head_id    uuid;
        v_times      timestamptz[];
        v_ids        uuid[];
        v_changed    uuid[];
        v_searches   text[];
        v_years      int[];
        v_fields     text[];
        v_rewrite    uuid[];
        v_drop       uuid[];
        v_post_ids   uuid[];
        v_post_words text[];
        v_post_seqs  bigint[];
        v_known      uuid[];
        v_new_words  uuid[];
    BEGIN
        PERFORM set_config('trezzolane.writer', 'catalog_catch_up', true);
        PERFORM pg_advisory_xact_lock(7106060);
        -- The batch's mark while it runs: a writer of the program that has waited for it longer
        -- than a batch should take cancels it (rolled back whole, so the works stay queued).
        PERFORM pg_advisory_xact_lock(7106061);
        PERFORM set_config('work_mem', '256MB', true);
        -- What a batch writes is made again from the facts: a batch lost to a crash leaves its works
        -- queued, so its commit need not wait for the disk.
        PERFORM set_config('synchronous_commit', 'off', true);
        -- A batch's statements run for tens of milliseconds and are planned on the statistics of
        -- the moment. Until the postings are first analysed the planner takes any batch for most
        -- of them, its estimates pass the compiler's threshold, and compiling a batch's statements
        -- took longer than running them (a third of the catch-up after a bring-in).
        PERFORM set_config('jit', 'off', true);

        SELECT h.queued_at, h.work_id INTO v_head_at, v_head_id FROM catalog_pending_head h;
        IF v_head_at IS NOT NULL THEN
            SELECT array_agg(q.work_id ORDER BY q.queued_at, q.work_id),
                   array_agg(q.queued_at ORDER BY q.queued_at, q.work_id) INTO v_ids, v_times
            FROM (SELECT p.work_id, p.queued_at FROM catalog_pending p
                  WHERE (p.queued_at, p.work_id) > (v_head_at, v_head_id)
                  ORDER BY p.queued_at, p.work_id LIMIT p_limit) q;
        END IF;
        IF v_ids IS NULL THEN
            SELECT array_agg(q.work_id ORDER BY q.queued_at, q.work_id),
                   array_agg(q.queued_at ORDER BY q.queued_at, q.work_id) INTO v_ids, v_times
            FROM (SELECT p.work_id, p.queued_at FROM catalog_pending p
                  ORDER BY p.queued_at, p.work_id LIMIT p_limit) q;
        END IF;
        IF v_ids IS NULL THEN
            RETURN 0;
        END IF;
        -- Both arrays are in queue order: the last entry is where this batch ends.
        INSERT INTO catalog_pending_head (one, queued_at, work_id)
        VALUES (true, v_times[cardinality(v_times)], v_ids[cardinality(v_ids)])
        ON CONFLICT (one) DO UPDATE SET queued_at = EXCLUDED.queued_at, work_id = EXCLUDED.work_id;
        WITH taken AS (
            DELETE FROM catalog_pending p WHERE p.work_id = ANY (v_ids) RETURNING p.work_id, p.words_known
        )
        SELECT array_agg(t.work_id) FILTER (WHERE t.words_known) INTO v_known FROM taken t;
        SELECT array_agg(b.id ORDER BY b.id) INTO v_ids FROM unnest(v_ids) AS b (id);

        WITH texts AS (
            SELECT f.work_id,
                   string_agg(f.value #>> '{}', ' ' ORDER BY f.field, f.value #>> '{}')
                       FILTER (WHERE f.field NOT IN ('rights', 'rights_statement', 'rights_basis')) AS facts_text,
                   array_agg(DISTINCT f.field ORDER BY f.field) AS fields
            FROM art_facts f
            WHERE f.work_id = ANY (v_ids)
            GROUP BY f.work_id
        ),
        computed AS (
            SELECT w.id, w.cat_search, w.cat_year, w.cat_fields,
                   catalog_norm(concat_ws(' ', w.title, w.artist_display, w.date_text, x.facts_text)) AS search,
                   catalog_year_of(w.date_text) AS year,
                   coalesce(x.fields, '{}') AS fields
            FROM art_works w
            LEFT JOIN texts x ON x.work_id = w.id
            WHERE w.id = ANY (v_ids)
        )
        SELECT array_agg(c.id), array_agg(c.search), array_agg(c.year), array_agg(c.fields::text)
        FROM computed c
        WHERE (c.cat_search, c.cat_year, c.cat_fields) IS DISTINCT FROM (c.search, c.year, c.fields)
        INTO v_changed, v_searches, v_years, v_fields;
        -- Only works whose search columns changed are written (the works of a bring-in come with
        -- theirs): an UPDATE of none would still run the statement triggers of art_works.
        IF v_changed IS NOT NULL THEN
            EXECUTE $sql$
                UPDATE art_works w
                SET cat_search = c.search, cat_year = c.year, cat_fields = c.fields::text[]
                FROM unnest($1, $2, $3, $4) AS c (id, search, year, fields)
                WHERE w.id = c.id
            $sql$ USING v_changed, v_searches, v_years, v_fields;
        END IF;

        -- The works whose postings differ from their words now (a work that is gone has none), and
        -- the postings they get: each search text is split once, and the postings come back sorted
        -- by word, so that the inserts walk the word index in its own order instead of jumping
        -- about it (most of a batch's cost in a library of millions of postings).
        WITH fresh AS (
            SELECT w.id, w.seq,
                   ARRAY(SELECT DISTINCT x.word FROM catalog_split_words(w.cat_search) AS x (word)
                         WHERE x.word <> '' ORDER BY x.word) AS words
            FROM art_works w
            WHERE w.id = ANY (v_ids)
        ),
        held AS (
            SELECT c.work_id, array_agg(c.word ORDER BY c.word) AS words, min(c.seq) AS low, max(c.seq) AS high
            FROM cat_words c
            WHERE c.work_id = ANY (v_ids)
            GROUP BY c.work_id
        ),
        rewrite AS (
            SELECT b.id, f.seq, f.words, h.work_id IS NOT NULL AS held
            FROM unnest(v_ids) AS b (id)
            LEFT JOIN fresh f ON f.id = b.id
            LEFT JOIN held h ON h.work_id = b.id
            WHERE coalesce(h.words, '{}') <> coalesce(f.words, '{}')
               OR (h.work_id IS NOT NULL AND f.id IS NOT NULL AND (h.low, h.high) IS DISTINCT FROM (f.seq, f.seq))
        )
        SELECT (SELECT array_agg(r.id ORDER BY r.id) FROM rewrite r),
               (SELECT array_agg(r.id ORDER BY r.id) FROM rewrite r WHERE r.held),
               array_agg(p.id), array_agg(p.word), array_agg(p.seq)
        FROM (SELECT r.id, x.word, r.seq
              FROM rewrite r
              CROSS JOIN LATERAL unnest(r.words) AS x (word)
              ORDER BY x.word, r.seq, r.id) p
        INTO v_rewrite, v_drop, v_post_ids, v_post_words, v_post_seqs;

        -- Only works that hold postings lose them. The works of a bring-in hold none, and a delete
        -- for them was no cheaper for finding nothing: planned before the postings' first analyse,
        -- when the planner takes any list of works for most of the table, it read every posting
        -- written so far, so each batch cost more than the one before.
        IF v_drop IS NOT NULL THEN
            EXECUTE 'DELETE FROM cat_words c WHERE c.work_id = ANY ($1)' USING v_drop;
        END IF;
        IF v_post_ids IS NOT NULL THEN
            EXECUTE $sql$
                INSERT INTO cat_words (work_id, word, seq)
                SELECT p.id, p.word, p.seq FROM unnest($1, $2, $3) AS p (id, word, seq)
            $sql$ USING v_post_ids, v_post_words, v_post_seqs;
            -- The words of a text the lexicon holds already (a bring-in's works are queued with
            -- theirs there) are not tried again.
            SELECT array_agg(r.id) INTO v_new_words
            FROM unnest(v_rewrite) AS r (id)
            WHERE r.id <> ALL (coalesce(v_known, '{}')) OR r.id = ANY (coalesce(v_changed, '{}'));
            IF v_new_words IS NOT NULL THEN
                EXECUTE $sql$
                    INSERT INTO cat_lexicon (word)
                    SELECT DISTINCT p.word
                    FROM unnest($1, $2) AS p (id, word)
                    JOIN unnest($3) AS n (id) ON n.id = p.id
                    ORDER BY p.word
                    ON CONFLICT (word) DO NOTHING
                $sql$ USING v_post_ids, v_post_words, v_new_words;
            END IF;
        END IF;
        RETURN cardinality(v_ids);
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
        CROSS JOIN LATERAL catalog_split_words(w.cat_search) AS x (word)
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
    -- An index row holds at most about 2.7 kB, so no index carries a text a museum's file fills:
    -- the arrival index leaves the titles, makers, dates and source ids out, and the title and maker
    -- orders sort by the first 400 characters (at most 1,600 bytes), then by arrival.
    PERFORM catalog_ensure_index('cat_idx_arrival',
        'USING btree (seq, id) INCLUDE (source, rights, has_picture, image_width_px, image_height_px, cat_year, withdrawn_at) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_arrival_seek', 'USING btree (seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_source', 'USING btree (source, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_rights', 'USING btree (rights, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_picture', 'USING btree (has_picture, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_year', 'USING btree (cat_year, seq, id) WHERE (withdrawn_at IS NULL)');
    PERFORM catalog_ensure_index('cat_idx_title', 'USING btree ("left"(title, 400), seq, id)');
    PERFORM catalog_ensure_index('cat_idx_artist', 'USING btree ("left"(artist_display, 400), seq, id)');
    CREATE INDEX IF NOT EXISTS cat_idx_changed ON art_works (updated_at DESC, seq, id);
    -- The jump blocks of the slice of every work, withdrawn ones too, walk the arrival and date
    -- orders along these; the partial indexes above hold live works only, and without these each
    -- walk in that slice was a sort of the whole table.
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

    -- 9. Jump blocks: for each common filtered view (a slice) and each order, the slice's works cut
    --    into blocks of about 1024 in that order. A block starts after its fence, the full order key
    --    of the last work before it when it was cut (the first block's fence comes before every
    --    key), and counts the slice's works up to the next fence. A fence need not be a present
    --    work, so a work that moves, comes or goes changes one count where it left and one where it
    --    arrived, however far it moved. A jump sums the counts up to its block and walks from the
    --    block's fence. A block past twice the size is cut in two and an emptied one (not the
    --    first) goes; blocks are not joined again, so a slice that shrinks keeps them. Slices under
    --    twice the size have no blocks: a jump walks them from their start. The statement triggers
    --    of art_works keep the counts current; the upkeep functions skip them while they work
    --    (trezzolane.catalog_skip_positions = '1') and catch up once at the end.
    DROP TABLE IF EXISTS cat_order_positions;
    DROP FUNCTION IF EXISTS catalog_jump_bucket_width();
    DROP FUNCTION IF EXISTS catalog_rebuild_slice_ord_anchors(text, text);
    DROP FUNCTION IF EXISTS catalog_refresh_slice_orders(text[], text[]);
    DROP FUNCTION IF EXISTS catalog_shift_for_work(art_works, art_works);
    DROP FUNCTION IF EXISTS catalog_shift_anchors(text, text[], art_works, art_works);
    DROP FUNCTION IF EXISTS catalog_anchors_up_to(text, text, bigint, uuid, art_works, art_works);
    DROP FUNCTION IF EXISTS catalog_ord_neighbours_sql(text, text, text, text, int);
    DROP FUNCTION IF EXISTS catalog_ord_after(text, art_works, art_works);
    DROP FUNCTION IF EXISTS catalog_moved_orders(art_works, art_works);
    DROP FUNCTION IF EXISTS catalog_ord_sort_key_sql(text, text);

    -- An order key in a form that sorts as the order does: whether the key is null (nulls last),
    -- the key as text or as a number, then the arrival number and id.
    IF to_regtype('catalog_fence') IS NULL THEN
        CREATE TYPE catalog_fence AS (k_null boolean, k_text text, k_int bigint, k_seq bigint, k_id uuid);
    END IF;

    CREATE TABLE IF NOT EXISTS cat_order_blocks (
        slice text          NOT NULL,
        ord   text          NOT NULL,
        fence catalog_fence NOT NULL,
        n     bigint        NOT NULL,
        PRIMARY KEY (slice, ord, fence)
    );

    -- How many works a block is cut to. A block is cut when it passes twice this, and a slice gets
    -- blocks once it holds twice this.
    CREATE OR REPLACE FUNCTION catalog_jump_block_size() RETURNS int
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$ SELECT 1024 $fn$;

    CREATE OR REPLACE FUNCTION catalog_position_orders() RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT ARRAY['arrival', 'title', 'artist', 'date', 'changed']
    $fn$;

    -- The changed order's time as a number that grows along the order (latest first), exact to the
    -- microsecond; and back. The two infinities stay inside the numbers a fence may take.
    CREATE OR REPLACE FUNCTION catalog_time_key(t timestamptz) RETURNS bigint
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS $fn$
        SELECT CASE WHEN t = 'infinity' THEN -9223372036854775807
                    WHEN t = '-infinity' THEN 9223372036854775807
                    ELSE -(extract(epoch FROM t) * 1000000)::bigint END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_time_of_key(k bigint) RETURNS timestamptz
    LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT AS $fn$
        SELECT CASE WHEN k <= -9223372036854775807 THEN 'infinity'::timestamptz
                    WHEN k = 9223372036854775807 THEN '-infinity'::timestamptz
                    ELSE 'epoch'::timestamptz + (-k / 1000000) * interval '1 second'
                         + (-k % 1000000) * interval '1 microsecond' END
    $fn$;

    -- A work's key in an order; a work without an arrival number (none is made so) would sort last.
    CREATE OR REPLACE FUNCTION catalog_fence_of(p_ord text, p_seq bigint, p_id uuid, p_title text, p_artist text,
                                                p_year int, p_changed timestamptz) RETURNS catalog_fence
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT CASE p_ord
            WHEN 'arrival' THEN ROW(false, '', 0, coalesce(p_seq, 9223372036854775807), p_id)::catalog_fence
            WHEN 'title' THEN ROW(p_title IS NULL, coalesce(left(p_title, 400), ''), 0,
                                  coalesce(p_seq, 9223372036854775807), p_id)::catalog_fence
            WHEN 'artist' THEN ROW(p_artist IS NULL, coalesce(left(p_artist, 400), ''), 0,
                                   coalesce(p_seq, 9223372036854775807), p_id)::catalog_fence
            WHEN 'date' THEN ROW(p_year IS NULL, '', coalesce(p_year, 0), coalesce(p_seq, 9223372036854775807),
                                 p_id)::catalog_fence
            WHEN 'changed' THEN ROW(false, '', catalog_time_key(p_changed), coalesce(p_seq, 9223372036854775807),
                                    p_id)::catalog_fence
        END
    $fn$;

    -- The fence of every slice's first block: before the key of any work in any order.
    CREATE OR REPLACE FUNCTION catalog_first_fence() RETURNS catalog_fence
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT ROW(false, '', -9223372036854775808, -9223372036854775808,
                   '00000000-0000-0000-0000-000000000000')::catalog_fence
    $fn$;

    -- The art_works columns an order's key reads, as a select list over `w`, and the fence made of
    -- them over the alias p_alias.
    CREATE OR REPLACE FUNCTION catalog_key_columns_sql(p_ord text) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
        SELECT 'w.seq, w.id' || CASE p_ord WHEN 'title' THEN ', w.title' WHEN 'artist' THEN ', w.artist_display'
                                           WHEN 'date' THEN ', w.cat_year' WHEN 'changed' THEN ', w.updated_at'
                                           ELSE '' END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_fence_sql(p_ord text, p_alias text) RETURNS text
    LANGUAGE plpgsql IMMUTABLE AS $fn$
    BEGIN
        IF NOT p_ord = ANY(catalog_position_orders()) THEN
            RAISE EXCEPTION 'unknown position order %', p_ord;
        END IF;
        RETURN format('catalog_fence_of(%L, %2$s.seq, %2$s.id, %3$s, %4$s, %5$s, %6$s)', p_ord, p_alias,
                      CASE p_ord WHEN 'title' THEN p_alias || '.title' ELSE 'NULL' END,
                      CASE p_ord WHEN 'artist' THEN p_alias || '.artist_display' ELSE 'NULL' END,
                      CASE p_ord WHEN 'date' THEN p_alias || '.cat_year' ELSE 'NULL' END,
                      CASE p_ord WHEN 'changed' THEN p_alias || '.updated_at' ELSE 'NULL' END);
    END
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
            WHEN 'title' THEN RETURN 'left(w.title, 400) NULLS LAST, w.seq, w.id';
            WHEN 'artist' THEN RETURN 'left(w.artist_display, 400) NULLS LAST, w.seq, w.id';
            WHEN 'date' THEN RETURN 'w.cat_year NULLS LAST, w.seq, w.id';
            WHEN 'changed' THEN RETURN 'w.updated_at DESC, w.seq, w.id';
            ELSE RAISE EXCEPTION 'unknown position order %', p_ord;
        END CASE;
    END
    $fn$;

    -- A statement giving the works of a slice (p_where) after the fence $1 in an order, as rows
    -- (id, fence) in that order, skipping $2 of them and giving at most $3. Each branch reads an
    -- order index from where it starts; the planner sees the fence as a constant and drops the
    -- branches that do not fit its kind. The changed order's works of the fence's time are asked
    -- for as a range of one time, as the keyset pages do, so that its own index is read.
    CREATE OR REPLACE FUNCTION catalog_fence_walk_sql(p_ord text, p_where text) RETURNS text
    LANGUAGE plpgsql IMMUTABLE AS $fn$
    DECLARE
        v_key      text := CASE p_ord WHEN 'title' THEN 'left(w.title, 400)'
                                      WHEN 'artist' THEN 'left(w.artist_display, 400)'
                                      WHEN 'date' THEN 'w.cat_year' END;
        v_part     text := CASE p_ord WHEN 'date' THEN 'k_int' ELSE 'k_text' END;
        v_branches text[];
    BEGIN
        IF p_ord = 'arrival' THEN
            v_branches := ARRAY['(w.seq, w.id) > (($1).k_seq, ($1).k_id) ORDER BY w.seq, w.id'];
        ELSIF p_ord = 'changed' THEN
            v_branches := ARRAY[
                'w.updated_at >= catalog_time_of_key(($1).k_int) AND w.updated_at <= catalog_time_of_key(($1).k_int) '
                'AND (w.seq, w.id) > (($1).k_seq, ($1).k_id) ORDER BY w.updated_at DESC, w.seq, w.id',
                'w.updated_at < catalog_time_of_key(($1).k_int) ORDER BY w.updated_at DESC, w.seq, w.id'];
        ELSIF v_key IS NOT NULL THEN
            v_branches := ARRAY[
                format('NOT ($1).k_null AND (%1$s, w.seq, w.id) > (($1).%2$s, ($1).k_seq, ($1).k_id) '
                       'ORDER BY %1$s, w.seq, w.id', v_key, v_part),
                format('NOT ($1).k_null AND %1$s IS NULL ORDER BY %1$s, w.seq, w.id', v_key),
                format('($1).k_null AND %1$s IS NULL AND (w.seq, w.id) > (($1).k_seq, ($1).k_id) '
                       'ORDER BY %1$s, w.seq, w.id', v_key)];
        ELSE
            RAISE EXCEPTION 'unknown position order %', p_ord;
        END IF;
        RETURN 'SELECT x.id, x.fence FROM ('
               || (SELECT string_agg(format('(SELECT w.id, %s AS fence FROM art_works w WHERE (%s) AND %s LIMIT $2 + $3)',
                                            catalog_fence_sql(p_ord, 'w'), p_where, b), ' UNION ALL ')
                   FROM unnest(v_branches) AS b)
               || ') x ORDER BY x.fence OFFSET $2 LIMIT $3';
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_positions_skipped() RETURNS boolean
    LANGUAGE sql STABLE AS $fn$
        SELECT coalesce(current_setting('trezzolane.catalog_skip_positions', true), '') = '1'
    $fn$;

    -- The id of the work at place p_place (from 0) of a slice in an order; none past the end. The
    -- blocks' counts up to the place give the block and the place within it.
    CREATE OR REPLACE FUNCTION catalog_jump_work(p_slice text, p_ord text, p_place bigint) RETURNS uuid
    LANGUAGE plpgsql STABLE AS $fn$
    DECLARE
        v_fence  catalog_fence;
        v_before bigint;
        v_block  record;
        v_id     uuid;
    BEGIN
        IF p_place < 0 THEN
            RETURN NULL;
        END IF;
        SELECT x.fence, x.before INTO v_block
        FROM (SELECT b.fence, sum(b.n) OVER (ORDER BY b.fence) - b.n AS before
              FROM cat_order_blocks b
              WHERE b.slice = p_slice AND b.ord = p_ord) x
        WHERE x.before <= p_place
        ORDER BY x.fence DESC
        LIMIT 1;
        IF FOUND THEN
            v_fence := v_block.fence;
            v_before := v_block.before;
        ELSE
            v_fence := catalog_first_fence();
            v_before := 0;
        END IF;
        EXECUTE 'SELECT j.id FROM (' || catalog_fence_walk_sql(p_ord, catalog_slice_where_sql(p_slice)) || ') j'
        INTO v_id
        USING v_fence, p_place - v_before, 1::bigint;
        RETURN v_id;
    END
    $fn$;

    -- The blocks of one slice in one order, cut afresh; none when the slice is under twice the block
    -- size.
    CREATE OR REPLACE FUNCTION catalog_rebuild_slice_order_blocks(p_slice text, p_ord text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_t     int  := catalog_jump_block_size();
        v_where text := catalog_slice_where_sql(p_slice);
        v_size  bigint;
    BEGIN
        DELETE FROM cat_order_blocks WHERE slice = p_slice AND ord = p_ord;
        EXECUTE format('SELECT count(*) FROM art_works w WHERE %s', v_where) INTO v_size;
        IF v_size < 2 * v_t THEN
            RETURN;
        END IF;
        EXECUTE format(
            'INSERT INTO cat_order_blocks (slice, ord, fence, n) '
            'SELECT $1, $2, catalog_first_fence(), least($3, $4) '
            'UNION ALL '
            'SELECT $1, $2, %1$s, least($3, $4 - x.rn) '
            'FROM (SELECT %2$s, row_number() OVER (ORDER BY %3$s) AS rn FROM art_works w WHERE %4$s) x '
            'WHERE x.rn %% $3 = 0 AND x.rn < $4',
            catalog_fence_sql(p_ord, 'x'), catalog_key_columns_sql(p_ord), catalog_ord_order_sql(p_ord), v_where)
        USING p_slice, p_ord, v_t, v_size;
    END
    $fn$;

    -- The blocks of one slice in every order, cut afresh; none when the slice is under twice the
    -- block size.
    CREATE OR REPLACE FUNCTION catalog_rebuild_slice_blocks(p_slice text) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_ord text;
    BEGIN
        DELETE FROM cat_order_blocks WHERE slice = p_slice;
        FOREACH v_ord IN ARRAY catalog_position_orders() LOOP
            PERFORM catalog_rebuild_slice_order_blocks(p_slice, v_ord);
        END LOOP;
    END
    $fn$;

    -- The look at the picture files writes has_picture alone, often of most works at once (a
    -- picture folder chosen, moved or brought back). That moves works between the two picture
    -- slices only, in no order, so the look drops those slices' blocks before its first write
    -- (a slice without blocks is walked from its start: slower, never wrong), writes with the
    -- positions skipped, and cuts them again at its end, one slice and order a transaction.
    CREATE OR REPLACE FUNCTION catalog_picture_slices() RETURNS text[]
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$ SELECT ARRAY['pic:true', 'pic:false'] $fn$;

    CREATE OR REPLACE FUNCTION catalog_drop_picture_blocks() RETURNS void
    LANGUAGE sql AS $fn$
        DELETE FROM cat_order_blocks WHERE slice = ANY(catalog_picture_slices())
    $fn$;

    -- Whether the blocks of a picture slice in an order are to be cut again: they were dropped
    -- (or never made) while the slice is long enough to have them.
    CREATE OR REPLACE FUNCTION catalog_picture_blocks_missing(p_slice text, p_ord text) RETURNS boolean
    LANGUAGE plpgsql STABLE AS $fn$
    BEGIN
        RETURN NOT EXISTS (SELECT 1 FROM cat_order_blocks b WHERE b.slice = p_slice AND b.ord = p_ord)
               AND catalog_slice_holds(p_slice, 2 * catalog_jump_block_size());
    END
    $fn$;

    -- Every slice long enough in every order: the slices' sizes come from the few kinds of work
    -- they tell apart, then one sorted pass per order cuts all those slices at once. Slices under
    -- twice the block size write nothing.
    CREATE OR REPLACE FUNCTION catalog_rebuild_positions() RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_t      int := catalog_jump_block_size();
        v_ord    text;
        v_slices text[];
        v_sizes  bigint[];
    BEGIN
        IF catalog_positions_skipped() THEN
            RETURN;
        END IF;
        -- Everything is counted again: what the transaction noted so far needs nothing more.
        IF to_regclass('pg_temp.catalog_positions_pending') IS NOT NULL THEN
            DELETE FROM catalog_positions_pending;
        END IF;
        DELETE FROM cat_order_blocks;
        SELECT coalesce(array_agg(x.slice ORDER BY x.slice), '{}'), coalesce(array_agg(x.n ORDER BY x.slice), '{}')
        INTO v_slices, v_sizes
        FROM (SELECT s.slice, sum(c.n)::bigint AS n
              FROM (SELECT w.withdrawn_at IS NULL AS live, w.source, w.rights, w.has_picture, count(*) AS n
                    FROM art_works w
                    GROUP BY 1, 2, 3, 4) c
              CROSS JOIN LATERAL unnest(catalog_slices_of(CASE WHEN NOT c.live THEN '-infinity'::timestamptz END,
                                                          c.source, c.rights, c.has_picture)) AS s (slice)
              GROUP BY s.slice
              HAVING sum(c.n) >= 2 * v_t) x;
        IF cardinality(v_slices) > 0 THEN
            FOREACH v_ord IN ARRAY catalog_position_orders() LOOP
                EXECUTE format(
                    'INSERT INTO cat_order_blocks (slice, ord, fence, n) '
                    'SELECT b.slice, $1, catalog_first_fence(), least($2, b.n) FROM unnest($3, $4) AS b (slice, n) '
                    'UNION ALL '
                    'SELECT x.slice, $1, %1$s, least($2, x.size - x.rn) '
                    'FROM (SELECT s.slice, b.n AS size, %2$s, '
                    '             row_number() OVER (PARTITION BY s.slice ORDER BY %3$s) AS rn '
                    '      FROM art_works w '
                    '      CROSS JOIN LATERAL unnest(catalog_work_slices(w)) AS s (slice) '
                    '      JOIN unnest($3, $4) AS b (slice, n) ON b.slice = s.slice) x '
                    'WHERE x.rn %% $2 = 0 AND x.rn < x.size',
                    catalog_fence_sql(v_ord, 'x'), catalog_key_columns_sql(v_ord), catalog_ord_order_sql(v_ord))
                USING v_ord, v_t, v_slices, v_sizes;
            END LOOP;
        END IF;
        ANALYZE cat_order_blocks;
    END
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_slices_for_touched(p_touched uuid[]) RETURNS text[]
    LANGUAGE sql STABLE AS $fn$
        SELECT coalesce(array_agg(DISTINCT s.slice), '{}')
        FROM art_works w
        CROSS JOIN LATERAL unnest(catalog_work_slices(w)) AS s (slice)
        WHERE w.id = ANY(p_touched)
    $fn$;

    CREATE OR REPLACE FUNCTION catalog_refresh_slices(p_slices text[]) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_slice text;
    BEGIN
        IF catalog_positions_skipped() OR p_slices IS NULL THEN
            RETURN;
        END IF;
        -- Counts the transaction still owes first, so the slices cut here stay current.
        IF to_regprocedure('catalog_flush_positions()') IS NOT NULL THEN
            PERFORM catalog_flush_positions();
        END IF;
        FOR v_slice IN
            SELECT DISTINCT x FROM unnest(p_slices) AS x WHERE x IS NOT NULL AND x <> '' ORDER BY 1
        LOOP
            PERFORM catalog_rebuild_slice_blocks(v_slice);
        END LOOP;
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

    -- Whether a slice holds p_n works or more, reading at most p_n of them. The source and rights
    -- slices, of which a change may bring thousands, have statements of their own whose plans are
    -- kept; the few others are asked by a statement made for them.
    CREATE OR REPLACE FUNCTION catalog_slice_holds(p_slice text, p_n int) RETURNS boolean
    LANGUAGE plpgsql STABLE AS $fn$
    DECLARE
        v_source text;
        v_rights text;
        v_count  bigint;
    BEGIN
        IF p_slice LIKE 'src:%|r:%' THEN
            v_source := split_part(split_part(p_slice, '|', 1), ':', 2);
            v_rights := split_part(split_part(p_slice, '|', 2), ':', 2);
            SELECT count(*) INTO v_count
            FROM (SELECT 1 FROM art_works w
                  WHERE w.withdrawn_at IS NULL AND w.source = v_source AND w.rights = v_rights LIMIT p_n) x;
        ELSIF p_slice LIKE 'src:%' THEN
            v_source := split_part(p_slice, ':', 2);
            SELECT count(*) INTO v_count
            FROM (SELECT 1 FROM art_works w WHERE w.withdrawn_at IS NULL AND w.source = v_source LIMIT p_n) x;
        ELSIF p_slice LIKE 'r:%' THEN
            v_rights := split_part(p_slice, ':', 2);
            SELECT count(*) INTO v_count
            FROM (SELECT 1 FROM art_works w WHERE w.withdrawn_at IS NULL AND w.rights = v_rights LIMIT p_n) x;
        ELSE
            EXECUTE format('SELECT count(*) FROM (SELECT 1 FROM art_works w WHERE %s LIMIT $1) x',
                           catalog_slice_where_sql(p_slice))
            INTO v_count USING p_n;
        END IF;
        RETURN v_count >= p_n;
    END
    $fn$;

    -- Cuts a block of more than twice the size: the work the size's number of places after its
    -- fence gives the fence of a new block holding the rest, again while that one is too long.
    CREATE OR REPLACE FUNCTION catalog_cut_block(p_slice text, p_ord text, p_fence catalog_fence) RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_t     int  := catalog_jump_block_size();
        v_walk  text := 'SELECT (j.fence).* FROM (' || catalog_fence_walk_sql(p_ord, catalog_slice_where_sql(p_slice))
                        || ') j';
        v_fence catalog_fence := p_fence;
        v_n     bigint;
        v_cut   catalog_fence;
    BEGIN
        LOOP
            SELECT b.n INTO v_n FROM cat_order_blocks b
            WHERE b.slice = p_slice AND b.ord = p_ord AND b.fence = v_fence;
            EXIT WHEN NOT FOUND OR v_n <= 2 * v_t;
            v_cut := NULL;
            EXECUTE v_walk INTO v_cut USING v_fence, (v_t - 1)::bigint, 1::bigint;
            EXIT WHEN v_cut.k_id IS NULL;
            UPDATE cat_order_blocks SET n = v_t WHERE slice = p_slice AND ord = p_ord AND fence = v_fence;
            INSERT INTO cat_order_blocks (slice, ord, fence, n) VALUES (p_slice, p_ord, v_cut, v_n - v_t);
            v_fence := v_cut;
        END LOOP;
    END
    $fn$;

    -- The block counts after the works noted as moved, from each work's row before the
    -- transaction and its row now: in every slice and order where its key or its membership
    -- changed, one less in the block of the old key, one more in the block of the new one (the
    -- greatest fence before the key, one index probe each). Blocks that grew past twice the size
    -- are cut and emptied ones go; a slice without blocks that works joined gets them once it is
    -- long enough.
    CREATE OR REPLACE FUNCTION catalog_blocks_follow_pending() RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_t        int  := catalog_jump_block_size();
        v_hash     text := current_setting('enable_hashjoin');
        v_merge    text := current_setting('enable_mergejoin');
        v_entered  text[];
        v_slices   text[];
        v_ords     text[];
        v_fences   catalog_fence[];
        v_ns       bigint[];
        v_i        int;
        v_slice    text;
    BEGIN
        -- The pending table has no statistics and the planner guesses hundreds of works: with a
        -- hash join the counts' update would read every block instead of probing the few it
        -- changes.
        PERFORM set_config('enable_hashjoin', 'off', true);
        PERFORM set_config('enable_mergejoin', 'off', true);
        -- The changes as (slice, order, key, -1 or +1), the counts they make, and the slices
        -- without blocks that works joined (in the arrival order a work only comes or goes with its
        -- slice or its arrival number, which leaves the sum alone).
        WITH works AS (
            SELECT p.id,
                   CASE WHEN p.present THEN catalog_slices_of(p.withdrawn_at, p.source, p.rights, p.has_picture)
                        ELSE '{}' END AS old_slices,
                   CASE WHEN w.id IS NULL THEN '{}' ELSE catalog_work_slices(w) END AS new_slices,
                   p.seq AS o_seq, p.title AS o_title, p.artist_display AS o_artist, p.cat_year AS o_year,
                   p.updated_at AS o_changed,
                   w.seq AS n_seq, w.title AS n_title, w.artist_display AS n_artist, w.cat_year AS n_year,
                   w.updated_at AS n_changed
            FROM catalog_positions_pending p
            LEFT JOIN art_works w ON w.id = p.id
        ),
        pairs AS (
            SELECT s.slice, o.ord,
                   s.slice = ANY(m.old_slices) AS was_in, s.slice = ANY(m.new_slices) AS is_in,
                   catalog_fence_of(o.ord, m.o_seq, m.id, m.o_title, m.o_artist, m.o_year, m.o_changed) AS old_key,
                   catalog_fence_of(o.ord, m.n_seq, m.id, m.n_title, m.n_artist, m.n_year, m.n_changed) AS new_key
            FROM works m
            CROSS JOIN LATERAL (SELECT DISTINCT u FROM unnest(m.old_slices || m.new_slices) AS u) AS s (slice)
            CROSS JOIN unnest(catalog_position_orders()) AS o (ord)
        ),
        moves AS MATERIALIZED (
            SELECT x.slice, x.ord, x.key, x.d
            FROM pairs p
            CROSS JOIN LATERAL (VALUES (p.slice, p.ord, p.old_key, -1, p.was_in),
                                       (p.slice, p.ord, p.new_key, 1, p.is_in)) AS x (slice, ord, key, d, kept)
            WHERE x.kept AND NOT (p.was_in AND p.is_in AND p.old_key = p.new_key)
        ),
        counted AS (
            SELECT m.slice, m.ord, b.fence, sum(m.d) AS d
            FROM moves m
            CROSS JOIN LATERAL (SELECT c.fence FROM cat_order_blocks c
                                WHERE c.slice = m.slice AND c.ord = m.ord AND c.fence < m.key
                                ORDER BY c.fence DESC
                                LIMIT 1) b
            GROUP BY 1, 2, 3
            HAVING sum(m.d) <> 0
        ),
        written AS (
            UPDATE cat_order_blocks c SET n = c.n + k.d
            FROM counted k
            WHERE c.slice = k.slice AND c.ord = k.ord AND c.fence = k.fence
            RETURNING c.slice, c.ord, c.fence, c.n
        ),
        entered AS (
            SELECT m.slice
            FROM moves m
            WHERE m.ord = 'arrival'
              AND NOT EXISTS (SELECT 1 FROM cat_order_blocks c WHERE c.slice = m.slice AND c.ord = 'arrival')
            GROUP BY m.slice
            HAVING sum(m.d) > 0
        )
        SELECT array_agg(w.slice), array_agg(w.ord), array_agg(w.fence), array_agg(w.n),
               (SELECT coalesce(array_agg(e.slice ORDER BY e.slice), '{}') FROM entered e)
        INTO v_slices, v_ords, v_fences, v_ns, v_entered
        FROM written w
        WHERE w.n > 2 * v_t OR (w.n <= 0 AND w.fence <> catalog_first_fence());
        PERFORM set_config('enable_hashjoin', v_hash, true);
        PERFORM set_config('enable_mergejoin', v_merge, true);

        FOR v_i IN 1..coalesce(cardinality(v_slices), 0) LOOP
            IF v_ns[v_i] > 0 THEN
                PERFORM catalog_cut_block(v_slices[v_i], v_ords[v_i], v_fences[v_i]);
            ELSE
                DELETE FROM cat_order_blocks
                WHERE slice = v_slices[v_i] AND ord = v_ords[v_i] AND fence = v_fences[v_i];
            END IF;
        END LOOP;

        FOREACH v_slice IN ARRAY v_entered LOOP
            IF catalog_slice_holds(v_slice, 2 * v_t) THEN
                PERFORM catalog_rebuild_slice_blocks(v_slice);
            END IF;
        END LOOP;
    END
    $fn$;

    -- The works a transaction moved, each with its row from before the transaction's first change
    -- of it (present false: the work did not exist then). The jump blocks follow once, at commit, so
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

    -- Brings the blocks up to the works noted as moved: their counts follow each work, more than
    -- 5000 works count everything again.
    CREATE OR REPLACE FUNCTION catalog_flush_positions() RETURNS void
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_count bigint;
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
        PERFORM catalog_blocks_follow_pending();
        DELETE FROM catalog_positions_pending;
    END
    $fn$;

    -- Each statement notes whether it moved works in or out of the counts, and the works whose place
    -- it moved (nothing of those while the positions are skipped).
    CREATE OR REPLACE FUNCTION catalog_trg_art_works_positions_stmt() RETURNS trigger
    LANGUAGE plpgsql AS $fn$
    DECLARE
        v_nestloop text;
        v_moved    boolean;
    BEGIN
        -- Whether the counts moved, for the upkeep: works added or removed, or a change in how many
        -- are withdrawn (an update keeps the number of rows, so the live ones before and after tell).
        IF coalesce(current_setting('trezzolane.catalog_counts_moved', true), '') <> '1' THEN
            IF TG_OP = 'INSERT' THEN
                v_moved := EXISTS (SELECT 1 FROM new_rows);
            ELSIF TG_OP = 'DELETE' THEN
                v_moved := EXISTS (SELECT 1 FROM old_rows);
            ELSE
                v_moved := (SELECT count(*) FROM new_rows n WHERE n.withdrawn_at IS NULL)
                           <> (SELECT count(*) FROM old_rows o WHERE o.withdrawn_at IS NULL);
            END IF;
            IF v_moved THEN
                PERFORM set_config('trezzolane.catalog_counts_moved', '1', true);
            END IF;
        END IF;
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

    -- Libraries laid out with anchors at fixed places get their blocks once (at the next opening
    -- when this one runs inside a writer that skips them).
    IF NOT EXISTS (SELECT 1 FROM layout_steps WHERE step = 'cat_order_blocks') AND NOT catalog_positions_skipped() THEN
        PERFORM set_config('work_mem', '256MB', true);
        PERFORM catalog_rebuild_positions();
        INSERT INTO layout_steps (step) VALUES ('cat_order_blocks');
    END IF;
    -- Blocks cut while the title and maker orders read the whole text are cut again by the
    -- first 400 characters the orders read now.
    IF EXISTS (SELECT 1 FROM cat_order_blocks b WHERE length((b.fence).k_text) > 400)
       AND NOT catalog_positions_skipped() THEN
        PERFORM catalog_rebuild_positions();
    END IF;

    INSERT INTO layout_steps (step) VALUES (version_step) ON CONFLICT (step) DO NOTHING;
END
$catalog$;
