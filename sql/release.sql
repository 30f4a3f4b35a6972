-- Releases: what the database itself decides about them. The two release tables are written only by
-- release_apply; may_send is the one place that decides whether a work may be sent; work_hide is the
-- one way a work is hidden or shown again. Every statement is safe to run again.
--
-- The transaction-local tokens read here (trezzolane.release_apply, trezzolane.hide_apply) guard
-- against accidental writes by code that does not know these rules; any session can set them, so
-- they are not access control.

CREATE TABLE IF NOT EXISTS releases (
    id           uuid        PRIMARY KEY,
    group_id     uuid        NOT NULL,
    place        text        NOT NULL,
    state        text        NOT NULL CHECK (state IN ('live', 'withdrawn', 'replaced')),
    sent_at      timestamptz NOT NULL DEFAULT now(),
    sent_by      text        NOT NULL,
    ended_at     timestamptz,
    ended_by     text,
    ended_reason text,
    file         text        NOT NULL,
    file_sha256  text        NOT NULL,
    works_sent   int         NOT NULL,
    works_held   int         NOT NULL,
    rights_rule  text        NOT NULL,
    receipt      text        NOT NULL
);

-- Dropped and added again on every run, so a library made when the list was shorter accepts every
-- place of this version after its next open.
ALTER TABLE releases DROP CONSTRAINT IF EXISTS releases_place_check;
ALTER TABLE releases ADD CONSTRAINT releases_place_check
    CHECK (place IN ('apple_tv', 'website', 'guides', 'mobile_app', 'google_play'));

-- The guide selection file a live guides release keeps, named when it was sent: a later change of
-- the group's slug does not take it away.
ALTER TABLE releases ADD COLUMN IF NOT EXISTS guide_file text;

CREATE UNIQUE INDEX IF NOT EXISTS releases_one_live ON releases (group_id, place) WHERE state = 'live';

CREATE TABLE IF NOT EXISTS release_items (
    release_id  uuid    NOT NULL REFERENCES releases (id),
    position    int     NOT NULL,
    work_id     uuid    NOT NULL,
    sent        boolean NOT NULL,
    held_reason text,
    PRIMARY KEY (release_id, work_id)
);

CREATE INDEX IF NOT EXISTS idx_release_items_work ON release_items (work_id) WHERE sent;

-- The facts script adds the same three, whichever runs first.
ALTER TABLE art_works
    ADD COLUMN IF NOT EXISTS hidden_at     timestamptz,
    ADD COLUMN IF NOT EXISTS hidden_reason text,
    ADD COLUMN IF NOT EXISTS hidden_by     text;

CREATE INDEX IF NOT EXISTS idx_art_works_hidden ON art_works (id) WHERE hidden_at IS NOT NULL;

-- The one rule: why a work may not go into a release file, or NULL when it may, from what the rule
-- reads of it: whether it is in the library and not withdrawn, its hidden mark, the rights value in
-- use with its origin, its licence, and the museum's own rights basis when that is the basis in use
-- (an argument that is read only for public domain or CC0 from the museum's record). The rule
-- ("strict" or "wider") changes nothing: only public domain or CC0 from the museum's own record, with
-- the creator's death year agreeing, is ever sent. Plain enough to be written into each query that
-- asks it.
CREATE OR REPLACE FUNCTION may_send_reason(p_present boolean, p_hidden boolean, p_hidden_reason text,
                                           p_rights text, p_rights_origin text, p_license text,
                                           p_museum_basis text)
RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE
        WHEN NOT p_present THEN
            'This work is withdrawn from the collection; it cannot go into a release file.'
        WHEN p_hidden THEN
            'This work is hidden (' || coalesce(p_hidden_reason, 'no reason on record')
            || '); it stays out of release files until a curator shows it again.'
        WHEN p_rights IS NULL OR p_rights = '' OR p_rights = 'unknown' THEN
            'Rights are not known for this work; it cannot go into a release file until the museum record or a curator sets them.'
        WHEN p_rights = 'restricted' THEN
            'This work is marked restricted and cannot be shown outside the collection.'
        WHEN coalesce(btrim(p_license), '') = '' THEN
            'This work has no licence value on record; it cannot go into a release file until one is set.'
        WHEN p_rights IN ('public_domain', 'cc0') THEN
            CASE
                WHEN p_rights_origin IS DISTINCT FROM 'museum' THEN
                    'Under the rules in force, public domain or CC0 must come from the museum''s own record, not from '
                    || coalesce(p_rights_origin, 'an unknown source') || '.'
                WHEN coalesce(btrim(p_museum_basis), '') <> '' THEN NULL
                ELSE 'Only one source says this work is free; the creator''s death year must agree before it can go into a release file.'
            END
        WHEN p_rights = 'attribution' THEN
            'This work requires attribution; only public-domain works ever go into a release file.'
        ELSE 'This work''s rights (' || p_rights || ') are not public domain; it cannot go into a release file.'
    END
$$;

-- Whether each work of a list may go into a release file, in the list's order (n counts from 1),
-- with the origin of the rights value in use: may_send_reason decided for a whole group in one
-- statement with index lookups per work. The lookups are many cheap ones, which the planner would
-- otherwise hand to JIT compilation that costs more than the lookups themselves.
CREATE OR REPLACE FUNCTION may_send_set(p_works uuid[], p_rule text)
RETURNS TABLE (n bigint, work_id uuid, allowed boolean, reason text, rights_origin text)
LANGUAGE sql STABLE SET jit = off AS $$
    SELECT i.n, i.work_id, v.reason IS NULL, v.reason, r.origin
    FROM unnest(p_works) WITH ORDINALITY AS i(work_id, n)
    LEFT JOIN art_works w ON w.id = i.work_id
    LEFT JOIN LATERAL fact_in_use(i.work_id, 'rights') r ON true
    CROSS JOIN LATERAL (SELECT r.value #>> '{}' AS rights) x
    CROSS JOIN LATERAL (SELECT may_send_reason(
        w.id IS NOT NULL AND w.withdrawn_at IS NULL, w.hidden_at IS NOT NULL, w.hidden_reason,
        x.rights, r.origin, w.license,
        (SELECT b.value #>> '{}' FROM fact_in_use(i.work_id, 'rights_basis') b
         WHERE b.origin = 'museum')) AS reason) v
    ORDER BY i.n
$$;

-- The value in use of a field once the curator's own value is removed (the rows a curator's removal
-- deletes: curator/curator and derived/curator-override), chosen as fact_in_use chooses.
CREATE OR REPLACE FUNCTION fact_in_use_beneath_curator(p_work uuid, p_field text)
RETURNS TABLE (value jsonb, origin text)
LANGUAGE sql STABLE AS $$
    SELECT f.value,
           CASE
               WHEN f.source_type = 'curator'
                    OR (f.source_type = 'derived' AND f.layer = 'curator-override') THEN 'curator'
               WHEN f.source_type IN ('museum', 'internet') THEN f.source_type
               ELSE 'measured'
           END
    FROM art_facts f
    WHERE f.work_id = p_work AND f.field = p_field
      AND NOT ((f.source_type = 'curator' AND f.layer = 'curator')
               OR (f.source_type = 'derived' AND f.layer = 'curator-override'))
    ORDER BY CASE
                 WHEN f.source_type = 'curator' THEN 0
                 WHEN f.source_type = 'museum' THEN 1
                 WHEN f.source_type = 'internet' THEN 2
                 ELSE 3
             END,
             f.added_at DESC,
             f.id DESC
    LIMIT 1
$$;

-- may_send_set's answer for works as curated changes not yet applied would leave them: one question
-- per element of the arrays, in their order (n counts from 1). For each of rights, rights_basis and
-- licence the change is NULL (the work's own value stands), 'set' (the curator's value, the given
-- text) or 'remove' (the curator's value taken away); the licence may also 'follow': the work's row
-- takes the licence in use again (or the value it carried before its first licence fact), as every
-- fact written or removed for a work makes it. `withdrawn` withdraws the work and `added` makes a
-- work the library does not hold yet. Reads only; the rule is may_send_reason's.
CREATE OR REPLACE FUNCTION may_send_staged(p_works uuid[], p_rights_op text[], p_rights text[],
                                           p_basis_op text[], p_basis text[],
                                           p_license_op text[], p_license text[],
                                           p_withdrawn boolean[], p_added boolean[])
RETURNS TABLE (n bigint, work_id uuid, allowed boolean, reason text)
LANGUAGE sql STABLE SET jit = off AS $$
    SELECT q.n, q.work_id, v.reason IS NULL, v.reason
    FROM unnest(p_works, p_rights_op, p_rights, p_basis_op, p_basis, p_license_op, p_license,
                p_withdrawn, p_added)
         WITH ORDINALITY AS q(work_id, rights_op, rights, basis_op, basis, license_op, license,
                              withdrawn, added, n)
    LEFT JOIN art_works w ON w.id = q.work_id
    LEFT JOIN LATERAL (
        SELECT q.rights AS value, 'curator' AS origin WHERE q.rights_op = 'set'
        UNION ALL
        SELECT u.value #>> '{}', u.origin FROM fact_in_use(q.work_id, 'rights') u
        WHERE q.rights_op IS NULL
        UNION ALL
        SELECT u.value #>> '{}', u.origin FROM fact_in_use_beneath_curator(q.work_id, 'rights') u
        WHERE q.rights_op = 'remove') r ON true
    CROSS JOIN LATERAL (SELECT CASE q.license_op
        WHEN 'set' THEN q.license
        WHEN 'remove' THEN coalesce(
            (SELECT u.value #>> '{}' FROM fact_in_use_beneath_curator(q.work_id, 'license') u),
            (SELECT c.value FROM art_work_catalogue_values c
             WHERE c.work_id = q.work_id AND c.field = 'license'))
        WHEN 'follow' THEN coalesce(
            (SELECT u.value #>> '{}' FROM fact_in_use(q.work_id, 'license') u),
            (SELECT c.value FROM art_work_catalogue_values c
             WHERE c.work_id = q.work_id AND c.field = 'license'))
        ELSE w.license END AS license) l
    CROSS JOIN LATERAL (SELECT may_send_reason(
        (w.id IS NOT NULL OR coalesce(q.added, false)) AND w.withdrawn_at IS NULL
            AND NOT coalesce(q.withdrawn, false),
        w.hidden_at IS NOT NULL, w.hidden_reason, r.value, r.origin, l.license,
        CASE q.basis_op
            WHEN 'set' THEN NULL
            WHEN 'remove' THEN (SELECT u.value #>> '{}'
                                FROM fact_in_use_beneath_curator(q.work_id, 'rights_basis') u
                                WHERE u.origin = 'museum')
            ELSE (SELECT u.value #>> '{}' FROM fact_in_use(q.work_id, 'rights_basis') u
                  WHERE u.origin = 'museum')
        END) AS reason) v
    ORDER BY q.n
$$;

-- Whether a work may go into a release file: may_send_set of the one work.
CREATE OR REPLACE FUNCTION may_send(p_work uuid, p_rule text)
RETURNS TABLE (allowed boolean, reason text)
LANGUAGE sql STABLE AS $$
    SELECT m.allowed, m.reason FROM may_send_set(ARRAY[p_work], p_rule) m
$$;

-- The works that may not be sent, each with may_send's reason, kept ahead of time so the send
-- preview of a large collection reads its held works instead of deciding the rule afresh for every
-- work. Every write that can change may_send's answer asks it again, through the triggers below and
-- when its transaction commits, for the works that write touched: new, changed and removed works (withdrawn, hidden and its
-- reason, licence), and the facts of rights and rights_basis (every column the value in use is
-- chosen by). A work no longer in the library stays held while a collection lists it, and a work a
-- collection lists that the library never held is held too, so every item of a collection is either
-- here or may be sent. The rule ("strict" or "wider") changes nothing, so one table serves both.
CREATE TABLE IF NOT EXISTS release_unsendable (
    work_id uuid PRIMARY KEY,
    reason  text NOT NULL
);

-- may_send asked again for the given works, its answer written: held with the reason, or let go.
CREATE OR REPLACE FUNCTION release_unsendable_refresh(p_works uuid[]) RETURNS void
LANGUAGE sql AS $$
    WITH asked AS MATERIALIZED (
        SELECT m.work_id, m.allowed, m.reason
        FROM may_send_set(ARRAY(SELECT DISTINCT t.work_id FROM unnest(p_works) AS t (work_id)
                                WHERE t.work_id IS NOT NULL), 'strict') m),
    let_go AS (
        DELETE FROM release_unsendable u USING asked a WHERE u.work_id = a.work_id AND a.allowed)
    INSERT INTO release_unsendable (work_id, reason)
    SELECT a.work_id, a.reason FROM asked a WHERE NOT a.allowed
    ON CONFLICT (work_id) DO UPDATE SET reason = EXCLUDED.reason
    WHERE release_unsendable.reason IS DISTINCT FROM EXCLUDED.reason
$$;

-- Every work asked again: the library's works, the collections' items, and those held now.
CREATE OR REPLACE FUNCTION release_unsendable_fill() RETURNS void
LANGUAGE sql AS $$
    SELECT release_unsendable_refresh(ARRAY(
        SELECT w.id FROM art_works w
        UNION SELECT i.work_id FROM collection_group_items i
        UNION SELECT u.work_id FROM release_unsendable u))
$$;

-- The works the statements of a transaction touched are noted in a temporary table of the session
-- and asked once, when the transaction commits: a bring-in writes its facts and its works in
-- several statements, and an undo removes facts before their works. The one deferred event sits on
-- release_unsendable_due, one row per transaction, never on the works or their facts, whose indexes
-- a large bring-in rebuilds in its own transaction.
CREATE TABLE IF NOT EXISTS release_unsendable_due (
    txid bigint PRIMARY KEY
);

CREATE OR REPLACE FUNCTION release_unsendable_note(p_works uuid[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF p_works IS NULL OR cardinality(p_works) = 0 THEN
        RETURN;
    END IF;
    IF to_regclass('pg_temp.release_unsendable_touched') IS NULL THEN
        CREATE TEMP TABLE release_unsendable_touched (work_id uuid PRIMARY KEY) ON COMMIT DELETE ROWS;
    END IF;
    INSERT INTO pg_temp.release_unsendable_touched (work_id)
    SELECT DISTINCT t.work_id FROM unnest(p_works) AS t (work_id) WHERE t.work_id IS NOT NULL
    ON CONFLICT (work_id) DO NOTHING;
    INSERT INTO release_unsendable_due (txid) VALUES (txid_current()) ON CONFLICT (txid) DO NOTHING;
END
$$;

-- At commit: a touched work that is gone and that no collection lists is let go; every other is
-- asked again.
CREATE OR REPLACE FUNCTION release_unsendable_settle() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM release_unsendable_due WHERE txid = NEW.txid;
    IF to_regclass('pg_temp.release_unsendable_touched') IS NULL THEN
        RETURN NULL;
    END IF;
    DELETE FROM release_unsendable u
    USING pg_temp.release_unsendable_touched t
    WHERE u.work_id = t.work_id
      AND NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = t.work_id)
      AND NOT EXISTS (SELECT 1 FROM collection_group_items i WHERE i.work_id = t.work_id);
    PERFORM release_unsendable_refresh(ARRAY(
        SELECT t.work_id FROM pg_temp.release_unsendable_touched t
        WHERE EXISTS (SELECT 1 FROM art_works w WHERE w.id = t.work_id)
           OR EXISTS (SELECT 1 FROM collection_group_items i WHERE i.work_id = t.work_id)));
    DELETE FROM pg_temp.release_unsendable_touched;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS release_unsendable_settle ON release_unsendable_due;
CREATE CONSTRAINT TRIGGER release_unsendable_settle AFTER INSERT ON release_unsendable_due
    DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION release_unsendable_settle();

-- The works a statement touched, compared as sets of the columns the rule reads (no join over the
-- transition tables, which carry no statistics).
CREATE OR REPLACE FUNCTION release_unsendable_works_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    v_works uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT array_agg(n.id) INTO v_works FROM new_rows n;
    ELSIF TG_OP = 'DELETE' THEN
        SELECT array_agg(o.id) INTO v_works FROM old_rows o;
    ELSE
        SELECT array_agg(DISTINCT c.id) INTO v_works
        FROM ((SELECT n.id, n.withdrawn_at, n.hidden_at, n.hidden_reason, n.license FROM new_rows n
               EXCEPT ALL
               SELECT o.id, o.withdrawn_at, o.hidden_at, o.hidden_reason, o.license FROM old_rows o)
              UNION ALL
              (SELECT o.id, o.withdrawn_at, o.hidden_at, o.hidden_reason, o.license FROM old_rows o
               EXCEPT ALL
               SELECT n.id, n.withdrawn_at, n.hidden_at, n.hidden_reason, n.license FROM new_rows n)) c;
    END IF;
    PERFORM release_unsendable_note(v_works);
    RETURN NULL;
END
$$;

-- The works whose rights or rights_basis facts a statement wrote or removed.
CREATE OR REPLACE FUNCTION release_unsendable_facts_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    v_works uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT array_agg(n.work_id) INTO v_works
        FROM new_rows n WHERE n.field IN ('rights', 'rights_basis');
    ELSIF TG_OP = 'DELETE' THEN
        SELECT array_agg(o.work_id) INTO v_works
        FROM old_rows o WHERE o.field IN ('rights', 'rights_basis');
    ELSE
        SELECT array_agg(c.work_id) INTO v_works
        FROM ((SELECT n.id, n.work_id, n.field, n.value, n.source_type, n.layer, n.added_at
               FROM new_rows n WHERE n.field IN ('rights', 'rights_basis')
               EXCEPT ALL
               SELECT o.id, o.work_id, o.field, o.value, o.source_type, o.layer, o.added_at
               FROM old_rows o WHERE o.field IN ('rights', 'rights_basis'))
              UNION ALL
              (SELECT o.id, o.work_id, o.field, o.value, o.source_type, o.layer, o.added_at
               FROM old_rows o WHERE o.field IN ('rights', 'rights_basis')
               EXCEPT ALL
               SELECT n.id, n.work_id, n.field, n.value, n.source_type, n.layer, n.added_at
               FROM new_rows n WHERE n.field IN ('rights', 'rights_basis'))) c;
    END IF;
    PERFORM release_unsendable_note(v_works);
    RETURN NULL;
END
$$;

-- A collection listing works the library does not hold: each is held as one that may not be sent.
CREATE OR REPLACE FUNCTION release_unsendable_items_listed() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    v_works uuid[];
BEGIN
    SELECT array_agg(n.work_id) INTO v_works
    FROM new_rows n
    WHERE NOT EXISTS (SELECT 1 FROM art_works w WHERE w.id = n.work_id)
      AND NOT EXISTS (SELECT 1 FROM release_unsendable u WHERE u.work_id = n.work_id);
    PERFORM release_unsendable_note(v_works);
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION release_unsendable_emptied() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM release_unsendable_fill();
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS release_unsendable_works_ins ON art_works;
CREATE TRIGGER release_unsendable_works_ins AFTER INSERT ON art_works
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_works_changed();
DROP TRIGGER IF EXISTS release_unsendable_works_upd ON art_works;
CREATE TRIGGER release_unsendable_works_upd AFTER UPDATE ON art_works
    REFERENCING NEW TABLE AS new_rows OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_works_changed();
DROP TRIGGER IF EXISTS release_unsendable_works_del ON art_works;
CREATE TRIGGER release_unsendable_works_del AFTER DELETE ON art_works
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_works_changed();
DROP TRIGGER IF EXISTS release_unsendable_works_truncate ON art_works;
CREATE TRIGGER release_unsendable_works_truncate AFTER TRUNCATE ON art_works
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_emptied();
DROP TRIGGER IF EXISTS release_unsendable_facts_ins ON art_facts;
CREATE TRIGGER release_unsendable_facts_ins AFTER INSERT ON art_facts
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_facts_changed();
DROP TRIGGER IF EXISTS release_unsendable_facts_upd ON art_facts;
CREATE TRIGGER release_unsendable_facts_upd AFTER UPDATE ON art_facts
    REFERENCING NEW TABLE AS new_rows OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_facts_changed();
DROP TRIGGER IF EXISTS release_unsendable_facts_del ON art_facts;
CREATE TRIGGER release_unsendable_facts_del AFTER DELETE ON art_facts
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_facts_changed();
DROP TRIGGER IF EXISTS release_unsendable_facts_truncate ON art_facts;
CREATE TRIGGER release_unsendable_facts_truncate AFTER TRUNCATE ON art_facts
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_emptied();
DROP TRIGGER IF EXISTS release_unsendable_items_ins ON collection_group_items;
CREATE TRIGGER release_unsendable_items_ins AFTER INSERT ON collection_group_items
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION release_unsendable_items_listed();

-- Filled once for a library made before the table, and again whenever the rule or the choice of
-- the value in use is written differently. Under the writers' lock, so no write's own answers are
-- overwritten with older ones.
DO $$
DECLARE
    v_step constant text := 'release_unsendable '
        || md5(pg_get_functiondef('may_send_set(uuid[], text)'::regprocedure)
               || pg_get_functiondef('may_send_reason(boolean, boolean, text, text, text, text, text)'::regprocedure)
               || pg_get_functiondef('fact_in_use(uuid, text)'::regprocedure));
BEGIN
    IF EXISTS (SELECT 1 FROM layout_steps WHERE step = v_step) THEN
        RETURN;
    END IF;
    PERFORM pg_advisory_xact_lock(7106060);
    IF EXISTS (SELECT 1 FROM layout_steps WHERE step = v_step) THEN
        RETURN;
    END IF;
    PERFORM release_unsendable_fill();
    INSERT INTO layout_steps (step) VALUES (v_step) ON CONFLICT (step) DO NOTHING;
END
$$;

-- The only writer of releases and release_items. Every action ends the live row of the group and
-- place before it inserts, so releases_one_live holds.
CREATE OR REPLACE FUNCTION release_apply(p_release uuid, p_group uuid, p_place text, p_action text,
                                         p_actor text, p_reason text DEFAULT NULL,
                                         p_batch text DEFAULT NULL, p_value jsonb DEFAULT NULL)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    IF coalesce(current_setting('trezzolane.release_apply', true), '') = '' THEN
        RAISE EXCEPTION 'release_apply requires the writer token set by the single writer in ring1'
            USING ERRCODE = 'restrict_violation';
    END IF;
    IF p_place IS NULL OR p_place NOT IN ('apple_tv', 'website', 'guides', 'mobile_app', 'google_play') THEN
        RAISE EXCEPTION '%', 'place must be one of the five release surfaces, got ' || coalesce(p_place, '');
    END IF;
    IF p_action IS NULL OR p_action NOT IN ('send', 'withdraw', 'replace', 'restore', 'revive') THEN
        RAISE EXCEPTION '%', 'action must be send, withdraw, replace, restore or revive, got ' || coalesce(p_action, '');
    END IF;

    -- An ended release of the group and place made live again under its own id, so the file it
    -- wrote, which names that id, is its file once more.
    IF p_action = 'revive' THEN
        UPDATE public.releases
        SET state = 'replaced', ended_at = now(), ended_by = p_actor,
            ended_reason = coalesce(p_reason, 'restored prior live release')
        WHERE group_id = p_group AND place = p_place AND state = 'live' AND id <> p_release;
        UPDATE public.releases
        SET state = 'live', ended_at = NULL, ended_by = NULL, ended_reason = NULL
        WHERE id = p_release AND group_id = p_group AND place = p_place AND state <> 'live';
        IF NOT FOUND THEN
            RAISE EXCEPTION '%', 'no ended release ' || p_release || ' of this collection at ' || p_place || ' to put back';
        END IF;
        RETURN;
    END IF;

    IF p_action = 'withdraw' THEN
        UPDATE public.releases
        SET state = 'withdrawn', ended_at = now(), ended_by = p_actor,
            ended_reason = coalesce(p_reason, 'withdrawn by curator')
        WHERE group_id = p_group AND place = p_place AND state = 'live';
        RETURN;
    END IF;

    UPDATE public.releases
    SET state = 'replaced', ended_at = now(), ended_by = p_actor,
        ended_reason = coalesce(p_reason,
                                CASE WHEN p_action = 'restore' THEN 'restored prior live release'
                                     ELSE p_action END)
    WHERE group_id = p_group AND place = p_place AND state = 'live';

    IF p_value IS NULL OR jsonb_typeof(p_value) = 'null' THEN
        RETURN;
    END IF;

    INSERT INTO public.releases (id, group_id, place, state, sent_by, file, file_sha256, works_sent,
                                 works_held, rights_rule, receipt, guide_file)
    VALUES (p_release, p_group, p_place, 'live',
            CASE WHEN p_action = 'restore' THEN p_value ->> 'sent_by' ELSE p_actor END,
            p_value ->> 'file',
            p_value ->> 'file_sha256',
            (p_value ->> 'works_sent')::int,
            (p_value ->> 'works_held')::int,
            p_value ->> 'rights_rule',
            coalesce(CASE WHEN p_action = 'restore' THEN p_value ->> 'receipt' ELSE p_batch END, ''),
            p_value ->> 'guide_file');

    -- Items come as one array literal per column ("item_arrays"), or one object per item.
    IF jsonb_typeof(p_value -> 'item_arrays') = 'object' THEN
        INSERT INTO public.release_items (release_id, position, work_id, sent, held_reason)
        SELECT p_release, a.position, a.work_id, a.sent, nullif(a.held_reason, '')
        FROM unnest((p_value #>> '{item_arrays,position}')::int[],
                    (p_value #>> '{item_arrays,work_id}')::uuid[],
                    (p_value #>> '{item_arrays,sent}')::boolean[],
                    (p_value #>> '{item_arrays,held_reason}')::text[])
             AS a(position, work_id, sent, held_reason);
    ELSE
        INSERT INTO public.release_items (release_id, position, work_id, sent, held_reason)
        SELECT p_release, (i ->> 'position')::int, (i ->> 'work_id')::uuid, (i ->> 'sent')::boolean,
               nullif(i ->> 'held_reason', '')
        FROM jsonb_array_elements(coalesce(p_value -> 'items', '[]'::jsonb)) AS i;
    END IF;
END
$$;

-- The hidden mark of a work changes only through work_hide; the guards sit on the table, so they
-- hold for every client.
CREATE OR REPLACE FUNCTION trezzolane_hidden_guard() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF coalesce(current_setting('trezzolane.hide_apply', true), '') <> '' THEN
        IF TG_OP = 'DELETE' THEN
            RETURN OLD;
        END IF;
        RETURN NEW;
    END IF;
    IF TG_OP = 'UPDATE'
       AND (OLD.hidden_at, OLD.hidden_reason, OLD.hidden_by)
           IS NOT DISTINCT FROM (NEW.hidden_at, NEW.hidden_reason, NEW.hidden_by) THEN
        RETURN NEW;
    END IF;
    IF TG_OP = 'DELETE' THEN
        RAISE EXCEPTION 'A work this would remove is hidden. Nothing was changed.'
            USING ERRCODE = 'restrict_violation';
    END IF;
    RAISE EXCEPTION 'A work is hidden or shown again only from its own screen (hidden mark kept).'
        USING ERRCODE = 'restrict_violation';
END
$$;

DROP TRIGGER IF EXISTS art_works_hidden_update ON art_works;
CREATE TRIGGER art_works_hidden_update
    BEFORE UPDATE OF hidden_at, hidden_reason, hidden_by ON art_works
    FOR EACH ROW EXECUTE FUNCTION trezzolane_hidden_guard();
DROP TRIGGER IF EXISTS art_works_hidden_insert ON art_works;
CREATE TRIGGER art_works_hidden_insert BEFORE INSERT ON art_works
    FOR EACH ROW
    WHEN (NEW.hidden_at IS NOT NULL OR NEW.hidden_reason IS NOT NULL OR NEW.hidden_by IS NOT NULL)
    EXECUTE FUNCTION trezzolane_hidden_guard();
DROP TRIGGER IF EXISTS art_works_hidden_delete ON art_works;
CREATE TRIGGER art_works_hidden_delete BEFORE DELETE ON art_works
    FOR EACH ROW WHEN (OLD.hidden_at IS NOT NULL)
    EXECUTE FUNCTION trezzolane_hidden_guard();

-- Checked once per statement over the rows it wrote, so a release's items go in with one check.
CREATE OR REPLACE FUNCTION release_items_never_hidden() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM written n JOIN art_works w ON w.id = n.work_id
               WHERE n.sent AND w.hidden_at IS NOT NULL) THEN
        RAISE EXCEPTION 'A hidden work cannot go into a release file. Nothing was changed.'
            USING ERRCODE = 'restrict_violation';
    END IF;
    RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS release_items_never_hidden ON release_items;
DROP TRIGGER IF EXISTS release_items_never_hidden_insert ON release_items;
CREATE TRIGGER release_items_never_hidden_insert AFTER INSERT ON release_items
    REFERENCING NEW TABLE AS written
    FOR EACH STATEMENT EXECUTE FUNCTION release_items_never_hidden();
DROP TRIGGER IF EXISTS release_items_never_hidden_update ON release_items;
CREATE TRIGGER release_items_never_hidden_update AFTER UPDATE ON release_items
    REFERENCING NEW TABLE AS written
    FOR EACH STATEMENT EXECUTE FUNCTION release_items_never_hidden();

CREATE OR REPLACE FUNCTION release_projection_writers_only() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF coalesce(current_setting('trezzolane.release_apply', true), '') <> '' THEN
        IF TG_LEVEL = 'STATEMENT' THEN
            RETURN NULL;
        ELSIF TG_OP = 'DELETE' THEN
            RETURN OLD;
        END IF;
        RETURN NEW;
    END IF;
    RAISE EXCEPTION '%', 'releases and release_items are projections: only release_apply may write them ('
                         || TG_OP || ' on ' || TG_TABLE_NAME || ').'
        USING ERRCODE = 'restrict_violation';
END
$$;

DROP TRIGGER IF EXISTS releases_writer_only ON releases;
CREATE TRIGGER releases_writer_only BEFORE INSERT OR UPDATE OR DELETE ON releases
    FOR EACH ROW EXECUTE FUNCTION release_projection_writers_only();
DROP TRIGGER IF EXISTS releases_no_truncate ON releases;
CREATE TRIGGER releases_no_truncate BEFORE TRUNCATE ON releases
    FOR EACH STATEMENT EXECUTE FUNCTION release_projection_writers_only();
DROP TRIGGER IF EXISTS release_items_writer_only ON release_items;
CREATE TRIGGER release_items_writer_only BEFORE INSERT OR UPDATE OR DELETE ON release_items
    FOR EACH STATEMENT EXECUTE FUNCTION release_projection_writers_only();
DROP TRIGGER IF EXISTS release_items_no_truncate ON release_items;
CREATE TRIGGER release_items_no_truncate BEFORE TRUNCATE ON release_items
    FOR EACH STATEMENT EXECUTE FUNCTION release_projection_writers_only();

-- Hides a work (p_hide true, with a reason) or shows it again; the mark, its archive event, the
-- audit row and the receipt row are written in the caller's one transaction.
CREATE OR REPLACE FUNCTION work_hide(p_work uuid, p_hide boolean, p_reason text, p_actor text,
                                     p_receipt text)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    -- Tabs and line breaks count as blanks too: a reason of them alone is no reason.
    v_reason text := CASE WHEN p_hide THEN btrim(coalesce(p_reason, ''), E' \t\n\r\f\x0B') END;
    v_hidden boolean;
    v_title  text;
BEGIN
    PERFORM set_config('trezzolane.writer', 'work_hide', true);
    PERFORM pg_advisory_xact_lock(7106060);

    IF p_hide AND v_reason = '' THEN
        RAISE EXCEPTION 'Give the reason before hiding a work.';
    END IF;

    SELECT w.hidden_at IS NOT NULL, coalesce(w.title, 'Untitled') INTO v_hidden, v_title
    FROM art_works w WHERE w.id = p_work FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'That work is not in this library.';
    END IF;
    IF p_hide AND v_hidden THEN
        RAISE EXCEPTION 'This work is already hidden.';
    ELSIF NOT p_hide AND NOT v_hidden THEN
        RAISE EXCEPTION 'This work is not hidden.';
    END IF;

    PERFORM set_config('trezzolane.hide_apply', coalesce(p_receipt, ''), true);
    UPDATE art_works
    SET hidden_at = CASE WHEN p_hide THEN now() END,
        hidden_reason = v_reason,
        hidden_by = CASE WHEN p_hide THEN p_actor END,
        updated_at = now()
    WHERE id = p_work;
    PERFORM set_config('trezzolane.hide_apply', '', true);

    INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                actor, reason, promotion_id, supersedes)
    VALUES ('work', p_work, 'hidden', 'state', 'visibility',
            CASE WHEN p_hide THEN to_jsonb(v_reason) END,
            CASE WHEN p_hide THEN 'assert' ELSE 'retract' END,
            p_actor, v_reason, p_receipt,
            (SELECT max(e.id) FROM archive_events e
             WHERE e.entity_type = 'work' AND e.entity_id = p_work AND e.attribute = 'hidden'));

    INSERT INTO collection_app_audit (action, work_id, field, new_value)
    VALUES (CASE WHEN p_hide THEN 'hide_work' ELSE 'show_work' END, p_work, 'hidden', v_reason);

    INSERT INTO trezzolane_workspace.receipts (receipt, kind, label, actor)
    VALUES (p_receipt,
            CASE WHEN p_hide THEN 'hide' ELSE 'show' END,
            v_title || CASE WHEN p_hide THEN ': ' || v_reason ELSE '' END,
            p_actor);
END
$$;

REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON releases FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON release_items FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON release_unsendable FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON release_unsendable_due FROM PUBLIC;
REVOKE ALL ON FUNCTION release_apply(uuid, uuid, text, text, text, text, text, jsonb) FROM PUBLIC;
