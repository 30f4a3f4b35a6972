-- Collection groups: the append-only history group_events is the record of truth; the three
-- collection_group_* tables are its projection, written only by group_apply (or by the one writer
-- after it has claimed trezzolane.group_apply for its transaction). Every statement is safe to run
-- again.

CREATE TABLE IF NOT EXISTS group_events (
    id           bigserial   PRIMARY KEY,
    event_time   timestamptz NOT NULL DEFAULT now(),
    group_id     uuid        NOT NULL,
    attribute    text        NOT NULL,
    value        jsonb,
    action       text        NOT NULL CHECK (action IN ('assert', 'retract')),
    actor        text        NOT NULL,
    reason       text,
    promotion_id text,
    supersedes   bigint      REFERENCES group_events (id)
);

CREATE INDEX IF NOT EXISTS idx_group_events_target ON group_events (group_id, attribute, id DESC);
CREATE INDEX IF NOT EXISTS idx_group_events_promotion ON group_events (promotion_id);

CREATE TABLE IF NOT EXISTS collection_groups (
    group_id       uuid        PRIMARY KEY,
    kind           text        NOT NULL,
    slug           text        NOT NULL UNIQUE,
    title          text        NOT NULL,
    blurb          text,
    seed_mood      text,
    cover_work_ids uuid[]      NOT NULL DEFAULT '{}',
    retracted_at   timestamptz
);

CREATE TABLE IF NOT EXISTS collection_group_items (
    group_id uuid NOT NULL,
    work_id  uuid NOT NULL,
    position int  NOT NULL,
    PRIMARY KEY (group_id, work_id)
);

CREATE TABLE IF NOT EXISTS collection_group_publication (
    group_id    uuid        NOT NULL,
    surface     text        NOT NULL CHECK (surface IN ('app', 'guide')),
    guide_slug  text,
    guide_slots jsonb,
    state       text        NOT NULL CHECK (state IN ('draft', 'published')),
    changed_at  timestamptz,
    PRIMARY KEY (group_id, surface)
);

CREATE OR REPLACE FUNCTION groups_is_append_only() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'group_events is append-only: % is not permitted. A change appends a new event; a removal appends a retraction.', TG_OP
        USING ERRCODE = 'restrict_violation';
END
$$;

DROP TRIGGER IF EXISTS group_events_no_update ON group_events;
CREATE TRIGGER group_events_no_update BEFORE UPDATE ON group_events
    FOR EACH ROW EXECUTE FUNCTION groups_is_append_only();
DROP TRIGGER IF EXISTS group_events_no_delete ON group_events;
CREATE TRIGGER group_events_no_delete BEFORE DELETE ON group_events
    FOR EACH ROW EXECUTE FUNCTION groups_is_append_only();
DROP TRIGGER IF EXISTS group_events_no_truncate ON group_events;
CREATE TRIGGER group_events_no_truncate BEFORE TRUNCATE ON group_events
    FOR EACH STATEMENT EXECUTE FUNCTION groups_is_append_only();

CREATE OR REPLACE FUNCTION group_projection_writers_only() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF coalesce(current_setting('trezzolane.group_apply', true), '') <> '' THEN
        IF TG_LEVEL = 'STATEMENT' THEN
            RETURN NULL;
        ELSIF TG_OP = 'DELETE' THEN
            RETURN OLD;
        END IF;
        RETURN NEW;
    END IF;
    RAISE EXCEPTION 'collection_group_* tables are projections: only group_apply may write them (attribute % on %).', TG_OP, TG_TABLE_NAME
        USING ERRCODE = 'restrict_violation';
END
$$;

DROP TRIGGER IF EXISTS collection_groups_writer_only ON collection_groups;
CREATE TRIGGER collection_groups_writer_only BEFORE INSERT OR UPDATE OR DELETE ON collection_groups
    FOR EACH ROW EXECUTE FUNCTION group_projection_writers_only();
DROP TRIGGER IF EXISTS collection_group_items_writer_only ON collection_group_items;
CREATE TRIGGER collection_group_items_writer_only
    BEFORE INSERT OR UPDATE OR DELETE ON collection_group_items
    FOR EACH ROW EXECUTE FUNCTION group_projection_writers_only();
DROP TRIGGER IF EXISTS collection_group_publication_writer_only ON collection_group_publication;
CREATE TRIGGER collection_group_publication_writer_only
    BEFORE INSERT OR UPDATE OR DELETE ON collection_group_publication
    FOR EACH ROW EXECUTE FUNCTION group_projection_writers_only();
DROP TRIGGER IF EXISTS collection_groups_no_truncate ON collection_groups;
CREATE TRIGGER collection_groups_no_truncate BEFORE TRUNCATE ON collection_groups
    FOR EACH STATEMENT EXECUTE FUNCTION group_projection_writers_only();
DROP TRIGGER IF EXISTS collection_group_items_no_truncate ON collection_group_items;
CREATE TRIGGER collection_group_items_no_truncate BEFORE TRUNCATE ON collection_group_items
    FOR EACH STATEMENT EXECUTE FUNCTION group_projection_writers_only();
DROP TRIGGER IF EXISTS collection_group_publication_no_truncate ON collection_group_publication;
CREATE TRIGGER collection_group_publication_no_truncate BEFORE TRUNCATE ON collection_group_publication
    FOR EACH STATEMENT EXECUTE FUNCTION group_projection_writers_only();

-- Item rows written by one change from which the items are analysed again before it commits.
CREATE OR REPLACE FUNCTION group_items_analyze_at() RETURNS int
LANGUAGE sql IMMUTABLE AS $$ SELECT 5000 $$;

-- Appends one event and moves the projection with it; gives the event's id. pg_temp is searched
-- last, so a caller's temporary table can never stand in for a projection table.
CREATE OR REPLACE FUNCTION group_apply(p_group_id uuid,
                                       p_attribute text,
                                       p_value jsonb,
                                       p_action text,
                                       p_actor text,
                                       p_reason text DEFAULT NULL,
                                       p_batch text DEFAULT NULL)
RETURNS bigint
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
    v_prior bigint;
    v_id bigint;
    v_written bigint := 0;
    v_inserted bigint := 0;
BEGIN
    IF p_action IS NULL OR p_action NOT IN ('assert', 'retract') THEN
        RAISE EXCEPTION 'action must be assert or retract, got %', p_action;
    END IF;
    IF p_attribute IS NULL OR p_attribute NOT IN ('group', 'items', 'publication') THEN
        RAISE EXCEPTION 'attribute must be group, items or publication, got %', p_attribute;
    END IF;
    IF p_attribute = 'publication' AND p_value IS NOT NULL THEN
        IF (p_value ->> 'surface') NOT IN ('app', 'guide') THEN
            RAISE EXCEPTION 'publication surface must be app or guide, got %', p_value ->> 'surface';
        END IF;
        IF (p_value ->> 'state') NOT IN ('draft', 'published') THEN
            RAISE EXCEPTION 'publication state must be draft or published, got %', p_value ->> 'state';
        END IF;
    END IF;

    SELECT id INTO v_prior FROM group_events
    WHERE group_id = p_group_id AND attribute = p_attribute
    ORDER BY id DESC LIMIT 1;

    INSERT INTO group_events (group_id, attribute, value, action, actor, reason, promotion_id, supersedes)
    VALUES (p_group_id, p_attribute,
            CASE WHEN p_action = 'retract' AND p_attribute = 'group' THEN NULL ELSE p_value END,
            p_action, p_actor, p_reason, p_batch, v_prior)
    RETURNING id INTO v_id;

    PERFORM set_config('trezzolane.group_apply', coalesce(p_batch, 'group_apply'), true);

    IF p_attribute = 'group' THEN
        IF p_action = 'assert' THEN
            INSERT INTO collection_groups AS g
                (group_id, kind, slug, title, blurb, seed_mood, cover_work_ids, retracted_at)
            VALUES (p_group_id,
                    p_value ->> 'kind',
                    p_value ->> 'slug',
                    p_value ->> 'title',
                    nullif(p_value ->> 'blurb', ''),
                    nullif(p_value ->> 'seed_mood', ''),
                    coalesce(ARRAY(SELECT e::uuid
                                   FROM jsonb_array_elements_text(
                                            coalesce(p_value -> 'cover_work_ids', '[]'::jsonb))
                                        WITH ORDINALITY AS c (e, n)
                                   ORDER BY n), '{}'::uuid[]),
                    CASE WHEN coalesce((p_value ->> 'retracted')::boolean, false) THEN now() END)
            ON CONFLICT (group_id) DO UPDATE
                SET kind = EXCLUDED.kind,
                    slug = EXCLUDED.slug,
                    title = EXCLUDED.title,
                    blurb = EXCLUDED.blurb,
                    seed_mood = EXCLUDED.seed_mood,
                    cover_work_ids = EXCLUDED.cover_work_ids,
                    retracted_at = EXCLUDED.retracted_at;
        ELSE
            UPDATE collection_groups SET retracted_at = now() WHERE group_id = p_group_id;
        END IF;
    ELSIF p_attribute = 'items' THEN
        DELETE FROM collection_group_items WHERE group_id = p_group_id;
        GET DIAGNOSTICS v_written = ROW_COUNT;
        IF p_action = 'assert' THEN
            INSERT INTO collection_group_items (group_id, work_id, position)
            SELECT p_group_id, e::uuid, n::int
            FROM jsonb_array_elements_text(p_value) WITH ORDINALITY AS i (e, n);
            GET DIAGNOSTICS v_inserted = ROW_COUNT;
            v_written := v_written + v_inserted;
        END IF;
        -- A large list leaves the planner's picture of the items stale until the autovacuum comes
        -- round: a page of works "not in any collection" planned on it rereads every item for
        -- every work. The statistics are renewed before the change commits.
        IF v_written >= group_items_analyze_at() THEN
            ANALYZE collection_group_items;
        END IF;
    ELSE
        DELETE FROM collection_group_publication
        WHERE group_id = p_group_id AND surface = p_value ->> 'surface';
        IF p_action = 'assert' THEN
            INSERT INTO collection_group_publication
                (group_id, surface, guide_slug, guide_slots, state, changed_at)
            VALUES (p_group_id,
                    p_value ->> 'surface',
                    nullif(p_value ->> 'guide_slug', ''),
                    CASE WHEN jsonb_typeof(p_value -> 'guide_slots') = 'null' THEN NULL
                         ELSE p_value -> 'guide_slots' END,
                    p_value ->> 'state',
                    now());
        END IF;
    END IF;

    RETURN v_id;
END
$$;

CREATE INDEX IF NOT EXISTS idx_collection_groups_list ON collection_groups (title, group_id);
CREATE INDEX IF NOT EXISTS idx_collection_group_items_order
    ON collection_group_items (group_id, position);
CREATE INDEX IF NOT EXISTS idx_collection_group_publication_group
    ON collection_group_publication (group_id, state);

REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON group_events FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON collection_groups FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON collection_group_items FROM PUBLIC;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON collection_group_publication FROM PUBLIC;
REVOKE ALL ON FUNCTION group_apply(uuid, text, jsonb, text, text, text, text) FROM PUBLIC;
