-- The archive: the append-only history of every value of every work, the record of expungements,
-- the append-and-project function archive_apply, and the guards that keep the history whole.
-- Every statement is safe to run again: a second run changes no row and no column.

CREATE TABLE IF NOT EXISTS archive_events (
    id             bigserial   PRIMARY KEY,
    event_time     timestamptz NOT NULL DEFAULT now(),
    entity_type    text        NOT NULL,
    entity_id      uuid        NOT NULL,
    attribute      text        NOT NULL,
    source_type    text        NOT NULL,
    layer          text        NOT NULL,
    value          jsonb,
    action         text        NOT NULL CHECK (action IN ('assert', 'retract')),
    actor          text        NOT NULL,
    reason         text,
    promotion_id   text,
    supersedes     bigint      REFERENCES archive_events (id),
    reference      text,
    confidence     text,
    CONSTRAINT retraction_has_no_value CHECK ((action = 'retract') = (value IS NULL))
);

CREATE INDEX IF NOT EXISTS idx_archive_events_target
    ON archive_events (entity_type, entity_id, attribute, source_type, layer, id DESC);
CREATE INDEX IF NOT EXISTS idx_archive_events_time ON archive_events (event_time DESC);
-- A receipt's events in id order: its first and last event are one probe each.
DROP INDEX IF EXISTS idx_archive_events_promotion;
CREATE INDEX IF NOT EXISTS idx_archive_events_promotion_id ON archive_events (promotion_id, id);

ALTER TABLE archive_events ADD COLUMN IF NOT EXISTS expunged_at timestamptz;
ALTER TABLE archive_events ADD COLUMN IF NOT EXISTS expunged_by text;
ALTER TABLE archive_events ADD COLUMN IF NOT EXISTS expungement_id uuid;

-- An expunged assertion has no value left, which the older rule forbade.
ALTER TABLE archive_events DROP CONSTRAINT IF EXISTS retraction_has_no_value;

-- Adding a check validates every row, so it is added once; a changed rule takes a new name.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint
        WHERE conname = 'value_absent_only_when_retracted_or_expunged'
          AND conrelid = 'archive_events'::regclass
    ) THEN
        ALTER TABLE archive_events ADD CONSTRAINT value_absent_only_when_retracted_or_expunged
            CHECK ((action = 'retract' AND value IS NULL)
                OR (action = 'assert' AND (value IS NOT NULL OR expunged_at IS NOT NULL)));
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS archive_expungements (
    id            uuid        PRIMARY KEY,
    performed_at  timestamptz NOT NULL DEFAULT now(),
    authority     text        NOT NULL,
    reason        text        NOT NULL,
    actor         text        NOT NULL,
    entity_id     uuid        NOT NULL,
    attribute     text        NOT NULL,
    event_ids     bigint[]    NOT NULL,
    value_digest  text        NOT NULL,
    CONSTRAINT expungement_states_its_grounds
        CHECK (length(btrim(authority)) >= 3 AND length(btrim(reason)) >= 25)
);

-- The one change a past event may take is the blanking of its value under a recorded expungement;
-- everything else that would rewrite or remove history is refused.
CREATE OR REPLACE FUNCTION archive_is_append_only() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    expungement text := coalesce(current_setting('trezzolane.expungement', true), '');
BEGIN
    -- Nested, because PL/pgSQL does not promise to stop at the first false operand and NEW of
    -- archive_expungements has no expungement columns.
    IF TG_OP = 'UPDATE' AND TG_TABLE_NAME = 'archive_events' AND expungement <> '' THEN
        IF NEW.expungement_id IS NOT NULL
           AND NEW.expungement_id::text = expungement
           AND OLD.value IS NOT NULL AND NEW.value IS NULL
           AND NEW.expunged_at IS NOT NULL AND NEW.expunged_by IS NOT NULL
           AND OLD.expunged_at IS NULL
           AND NEW.id = OLD.id
           AND NEW.event_time = OLD.event_time
           AND NEW.entity_type = OLD.entity_type
           AND NEW.entity_id = OLD.entity_id
           AND NEW.attribute = OLD.attribute
           AND NEW.source_type = OLD.source_type
           AND NEW.layer = OLD.layer
           AND NEW.action = OLD.action
           AND NEW.actor = OLD.actor
           AND NEW.supersedes IS NOT DISTINCT FROM OLD.supersedes
           AND NEW.promotion_id IS NOT DISTINCT FROM OLD.promotion_id
           AND EXISTS (
               SELECT 1 FROM archive_expungements x
               WHERE x.id = NEW.expungement_id
                 AND OLD.id = ANY (x.event_ids)
                 AND x.entity_id = OLD.entity_id
                 AND x.attribute = OLD.attribute
                 AND x.actor = NEW.expunged_by
           )
        THEN
            RETURN NEW;
        END IF;
    END IF;
    RAISE EXCEPTION 'archive_events is append-only: % is not permitted. A change appends a new event; a removal appends a retraction; genuine expungement goes through the expungement path and blanks nothing but the value.', TG_OP
        USING ERRCODE = 'restrict_violation';
END
$$;

-- Appends one event about one attribute of one work and projects it into art_facts and art_works.
-- Columns and functions of later scripts are resolved when it runs, not when it is made.
CREATE OR REPLACE FUNCTION archive_apply(
    p_entity_id   uuid,
    p_attribute   text,
    p_value       jsonb,
    p_action      text,
    p_actor       text,
    p_source_type text DEFAULT 'curator',
    p_layer       text DEFAULT 'curator',
    p_reference   text DEFAULT NULL,
    p_confidence  text DEFAULT 'validated',
    p_reason      text DEFAULT NULL,
    p_batch       text DEFAULT NULL
) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
    v_supersedes bigint;
    v_event_id   bigint;
    v_rotation_supersedes bigint;
    v_active     boolean;
    v_rotation_reason text;
BEGIN
    PERFORM set_config('trezzolane.writer', 'archive_apply', true);
    PERFORM pg_advisory_xact_lock(7106060);

    IF p_action IS DISTINCT FROM 'assert' AND p_action IS DISTINCT FROM 'retract' THEN
        RAISE EXCEPTION 'action must be assert or retract, got %', p_action;
    END IF;

    SELECT id INTO v_supersedes
    FROM archive_events
    WHERE entity_type = 'work' AND entity_id = p_entity_id AND attribute = p_attribute
      AND source_type = p_source_type AND layer = p_layer
    ORDER BY id DESC
    LIMIT 1;

    INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action,
                                actor, reason, promotion_id, supersedes, reference, confidence)
    VALUES ('work', p_entity_id, p_attribute, p_source_type, p_layer,
            CASE WHEN p_action = 'retract' THEN NULL ELSE p_value END,
            p_action, p_actor, p_reason, p_batch, v_supersedes, p_reference, p_confidence)
    RETURNING id INTO v_event_id;

    IF p_attribute = 'is_active' THEN
        UPDATE art_works
        SET is_active = ((p_value #>> '{}') = 'true'), updated_at = now()
        WHERE id = p_entity_id;
    ELSIF p_attribute = 'withdrawn' THEN
        UPDATE art_works
        SET withdrawn_at = CASE WHEN p_action = 'assert' THEN now() ELSE NULL END, updated_at = now()
        WHERE id = p_entity_id;
    ELSIF p_attribute = 'license' AND p_action = 'retract' THEN
        SELECT is_active INTO v_active FROM art_works WHERE id = p_entity_id;
        IF coalesce(v_active, false) THEN
            SELECT id INTO v_rotation_supersedes
            FROM archive_events
            WHERE entity_type = 'work' AND entity_id = p_entity_id AND attribute = 'is_active'
              AND source_type = 'state' AND layer = 'publication'
            ORDER BY id DESC
            LIMIT 1;
            v_rotation_reason := 'rotated off: licence retracted while online (event ' || v_event_id || ')';
            IF p_reason IS NOT NULL THEN
                v_rotation_reason := v_rotation_reason || '; ' || p_reason;
            END IF;
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value,
                                        action, actor, reason, promotion_id, supersedes, reference,
                                        confidence)
            VALUES ('work', p_entity_id, 'is_active', 'state', 'publication', 'false'::jsonb,
                    'assert', p_actor, v_rotation_reason, p_batch, v_rotation_supersedes,
                    p_reference, p_confidence);
            UPDATE art_works SET is_active = false, updated_at = now() WHERE id = p_entity_id;
        END IF;
        DELETE FROM art_facts
        WHERE work_id = p_entity_id AND field = p_attribute
          AND ((source_type = p_source_type AND layer = p_layer)
               OR (p_source_type = 'curator' AND p_layer = 'curator'
                   AND source_type = 'derived' AND layer = 'curator-override'));
    ELSIF p_action = 'assert' THEN
        IF p_attribute IN ('title', 'artist_display', 'date_text', 'license', 'rights') THEN
            PERFORM capture_catalogue_value(p_entity_id, p_attribute);
        END IF;
        INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer)
        VALUES (p_entity_id, p_attribute, p_value, p_source_type, p_reference, p_confidence, p_layer)
        ON CONFLICT (work_id, field, source_type, layer) DO UPDATE
        SET value = EXCLUDED.value, reference = EXCLUDED.reference,
            confidence = EXCLUDED.confidence, added_at = now();
    ELSE
        DELETE FROM art_facts
        WHERE work_id = p_entity_id AND field = p_attribute
          AND ((source_type = p_source_type AND layer = p_layer)
               OR (p_source_type = 'curator' AND p_layer = 'curator'
                   AND source_type = 'derived' AND layer = 'curator-override'));
    END IF;

    IF p_attribute <> 'is_active' THEN
        PERFORM sync_work_row(p_entity_id);
    END IF;

    -- The writer sets trezzolane.catalog_deferred for its transaction and runs the upkeep once
    -- for the whole batch at its end.
    IF to_regprocedure('catalog_after_apply(text)') IS NOT NULL
       AND coalesce(current_setting('trezzolane.catalog_deferred', true), '') <> '1' THEN
        EXECUTE 'SELECT catalog_after_apply($1)' USING coalesce(p_batch, '');
    END IF;

    RETURN v_event_id;
END
$$;

DROP TRIGGER IF EXISTS expungements_no_update ON archive_expungements;
CREATE TRIGGER expungements_no_update BEFORE UPDATE ON archive_expungements
    FOR EACH ROW EXECUTE FUNCTION archive_is_append_only();
DROP TRIGGER IF EXISTS expungements_no_delete ON archive_expungements;
CREATE TRIGGER expungements_no_delete BEFORE DELETE ON archive_expungements
    FOR EACH ROW EXECUTE FUNCTION archive_is_append_only();
DROP TRIGGER IF EXISTS archive_no_update ON archive_events;
CREATE TRIGGER archive_no_update BEFORE UPDATE ON archive_events
    FOR EACH ROW EXECUTE FUNCTION archive_is_append_only();
DROP TRIGGER IF EXISTS archive_no_delete ON archive_events;
CREATE TRIGGER archive_no_delete BEFORE DELETE ON archive_events
    FOR EACH ROW EXECUTE FUNCTION archive_is_append_only();
DROP TRIGGER IF EXISTS archive_no_truncate ON archive_events;
CREATE TRIGGER archive_no_truncate BEFORE TRUNCATE ON archive_events
    FOR EACH STATEMENT EXECUTE FUNCTION archive_is_append_only();

-- Writers of the collection claim the writer token and take the advisory lock 7106060 before they
-- write, so writers run one at a time. A stray script or a hand-typed statement has neither and is
-- stopped here. Any connection of the library's role can claim both: this guards against accidents,
-- it is no access control.
CREATE OR REPLACE FUNCTION trezzolane_require_writer() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF coalesce(current_setting('trezzolane.writer', true), '') <> ''
       AND EXISTS (
           SELECT 1 FROM pg_locks
           WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted
             AND classid = 0 AND objid = 7106060 AND objsubid = 1
       )
    THEN
        RETURN NULL;
    END IF;
    RAISE EXCEPTION 'the collection is changed only through the app; nothing was changed (% on %)',
        TG_OP, TG_TABLE_NAME
        USING ERRCODE = 'insufficient_privilege';
END
$$;

DROP TRIGGER IF EXISTS archive_events_writer_only ON archive_events;
CREATE TRIGGER archive_events_writer_only BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON archive_events
    FOR EACH STATEMENT EXECUTE FUNCTION trezzolane_require_writer();
