-- The light studio (Orlumen): players' profiles, challenges, photos sent to
-- them, votes, awards, mission progress, shared models and moderation. Every
-- table is for signed-in users only; row-level security decides the rest.

-- Administrators live outside the exposed schema: nobody can make themselves
-- one through the REST service (backend/ctl orlumen-admin adds them).
CREATE SCHEMA orlumen_private;
CREATE TABLE orlumen_private.admins (
  user_id    uuid PRIMARY KEY REFERENCES auth.users (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE FUNCTION public.ol_am_admin() RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT EXISTS (SELECT 1 FROM orlumen_private.admins WHERE user_id = auth.uid())
$$;
REVOKE ALL ON FUNCTION public.ol_am_admin() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.ol_am_admin() TO authenticated, service_role;

-- Files the backend removed together with their rows (a deleted photo's
-- video, a deleted shared model): the gateway deletes them from disk.
CREATE TABLE storage.purge_queue (
  id        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  bucket_id text NOT NULL,
  name      text NOT NULL,
  queued_at timestamptz NOT NULL DEFAULT now()
);
GRANT SELECT, UPDATE, DELETE ON storage.purge_queue TO service_role;

CREATE FUNCTION orlumen_private.drop_object(object_name text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  IF object_name IS NULL THEN RETURN; END IF;
  DELETE FROM storage.objects WHERE bucket_id = 'orlumen' AND name = object_name;
  INSERT INTO storage.purge_queue (bucket_id, name) VALUES ('orlumen', object_name);
END
$$;

-- ---------------------------------------------------------------------------
-- Challenges: the weekly ones come from ol_ensure_week, extras from admins.
CREATE TABLE public.ol_challenges (
  id           text PRIMARY KEY CHECK (id ~ '^[A-Za-z0-9][A-Za-z0-9_-]{0,99}$'),
  kind         text NOT NULL CHECK (kind IN ('semanal', 'extra', 'relampago')),
  title        text NOT NULL CHECK (char_length(title) BETWEEN 2 AND 80),
  brief        text NOT NULL DEFAULT '' CHECK (char_length(brief) <= 1200),
  tips         text[] NOT NULL DEFAULT '{}' CHECK (cardinality(tips) <= 40 AND char_length(array_to_string(tips, '')) <= 4000),
  tags         text[] NOT NULL DEFAULT '{}' CHECK (cardinality(tags) <= 20 AND char_length(array_to_string(tags, '')) <= 600),
  starts_at    timestamptz NOT NULL,
  ends_at      timestamptz NOT NULL,
  bonus_points integer NOT NULL DEFAULT 0 CHECK (bonus_points BETWEEN 0 AND 1000),
  prize        text CHECK (char_length(prize) <= 200),
  rules        jsonb NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(rules) = 'object' AND octet_length(rules::text) <= 2000),
  created_by   uuid DEFAULT auth.uid(),
  created_at   timestamptz NOT NULL DEFAULT now(),
  CHECK (starts_at < ends_at)
);
CREATE INDEX ol_challenges_ends_idx ON public.ol_challenges (ends_at DESC);
ALTER TABLE public.ol_challenges ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_challenges_read ON public.ol_challenges FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_challenges_admin_insert ON public.ol_challenges FOR INSERT TO authenticated
  WITH CHECK (public.ol_am_admin());
GRANT SELECT ON public.ol_challenges TO authenticated;
GRANT INSERT (id, kind, title, brief, tips, tags, starts_at, ends_at, bonus_points, prize, rules)
  ON public.ol_challenges TO authenticated;

-- ---------------------------------------------------------------------------
-- Photos (and videos) sent to challenges: one per player and challenge.
CREATE TABLE public.ol_entries (
  id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  challenge_id text NOT NULL REFERENCES public.ol_challenges (id) ON DELETE CASCADE,
  user_id      uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  title        text NOT NULL CHECK (char_length(title) BETWEEN 1 AND 60),
  image        text NOT NULL CHECK (image LIKE 'data:image/jpeg;base64,%' AND char_length(image) <= 4000000),
  set_json     jsonb NOT NULL CHECK (jsonb_typeof(set_json) = 'object' AND set_json ->> 'format' = 'orlumen-set'
                                     AND octet_length(set_json::text) <= 400000),
  lights       integer NOT NULL DEFAULT 0 CHECK (lights BETWEEN 0 AND 100),
  ev           double precision CHECK (ev IS NULL OR ev BETWEEN -20 AND 20),
  video        text CHECK (video IS NULL OR video ~ ('^' || user_id::text || '/videos/[A-Za-z0-9_-][A-Za-z0-9._-]{0,119}$')),
  created_at   timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT ol_entries_one_per_player UNIQUE (challenge_id, user_id)
);
CREATE INDEX ol_entries_created_idx ON public.ol_entries (created_at DESC);
CREATE INDEX ol_entries_user_idx ON public.ol_entries (user_id);
ALTER TABLE public.ol_entries ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_entries_read ON public.ol_entries FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_entries_insert_own ON public.ol_entries FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid());
CREATE POLICY ol_entries_update ON public.ol_entries FOR UPDATE TO authenticated
  USING (user_id = auth.uid() OR public.ol_am_admin());
CREATE POLICY ol_entries_admin_delete ON public.ol_entries FOR DELETE TO authenticated
  USING (public.ol_am_admin());
GRANT SELECT, DELETE ON public.ol_entries TO authenticated;
GRANT INSERT (challenge_id, title, image, set_json, lights, ev, video) ON public.ol_entries TO authenticated;
GRANT UPDATE (challenge_id, title, image, set_json, lights, ev, video) ON public.ol_entries TO authenticated;

-- Labels the rule texts name, as the studio's catalogue has them.
CREATE FUNCTION orlumen_private.modifier_label(key text) RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = '' AS $$
  SELECT coalesce((SELECT label FROM (VALUES
    ('reflector', 'Refletor padrão'), ('snoot', 'Snoot'), ('fresnel', 'Fresnel'), ('beauty55', 'Beauty dish 55'),
    ('umbrellaSilver', 'Sombrinha prata 105'), ('para180', 'Parabólico 180'), ('softbox6090', 'Softbox 60×90'),
    ('softbox120180', 'Softbox 120×180'), ('octa120', 'Octabox 120'), ('strip30140', 'Stripbox 30×140'),
    ('umbrellaWhite', 'Sombrinha difusora 105'), ('led', 'Painel LED 30×30'), ('ring', 'Ring light 45'),
    ('tube', 'Tubo LED 120'), ('lantern', 'Lanterna chinesa 60'), ('tungsten', 'Fresnel 650 W tungstênio'),
    ('window', 'Janela (luz do dia)'), ('bounceWhite', 'Rebatedor branco 100'), ('bounceSilver', 'Rebatedor prata 100'),
    ('bounceGold', 'Rebatedor dourado 100'), ('flag', 'Bandeira preta 60×90'), ('vflatWhite', 'V-flat branco'),
    ('vflatBlack', 'V-flat preto')) AS m (k, label) WHERE m.k = key), key)
$$;

-- The lamps that are on in a set: tools (reflectors, flags, V-flats) never
-- count; a lamp is on unless its state says false.
CREATE FUNCTION orlumen_private.set_lamps(set_json jsonb) RETURNS TABLE (modifier text)
LANGUAGE sql IMMUTABLE SET search_path = '' AS $$
  SELECT coalesce(f ->> 'modifier', 'softbox6090')
  FROM jsonb_array_elements(CASE WHEN jsonb_typeof(set_json -> 'fixtures') = 'array'
                                 THEN set_json -> 'fixtures' ELSE '[]'::jsonb END) AS f
  WHERE jsonb_typeof(f) = 'object'
    AND coalesce(f ->> 'modifier', '') NOT IN ('bounceWhite', 'bounceSilver', 'bounceGold', 'flag', 'vflatWhite', 'vflatBlack')
    AND (f -> 'on') IS DISTINCT FROM 'false'::jsonb
$$;

-- Sending a photo: the challenge must be open and the set must keep its
-- rules; the number of lamps is the set's own, whatever the page says.
-- Administrators may change only the title of someone else's photo.
CREATE FUNCTION public.ol_entries_before_write() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  c public.ol_challenges%ROWTYPE;
  n integer;
  failures text[] := '{}';
  want text;
BEGIN
  IF auth.role() = 'service_role' THEN RETURN NEW; END IF;
  IF TG_OP = 'UPDATE' AND OLD.user_id IS DISTINCT FROM auth.uid() THEN
    IF NOT public.ol_am_admin()
       OR (NEW.challenge_id, NEW.image, NEW.set_json, NEW.lights, NEW.ev, NEW.video, NEW.user_id)
          IS DISTINCT FROM (OLD.challenge_id, OLD.image, OLD.set_json, OLD.lights, OLD.ev, OLD.video, OLD.user_id) THEN
      RAISE EXCEPTION 'permission denied for table ol_entries' USING ERRCODE = '42501';
    END IF;
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    NEW.user_id := OLD.user_id;
    NEW.challenge_id := OLD.challenge_id;
  ELSE
    NEW.user_id := auth.uid();
  END IF;
  SELECT * INTO c FROM public.ol_challenges WHERE id = NEW.challenge_id;
  IF NOT FOUND OR now() < c.starts_at OR now() > c.ends_at THEN
    RAISE EXCEPTION 'desafio fechado';
  END IF;
  SELECT count(*) INTO n FROM orlumen_private.set_lamps(NEW.set_json);
  NEW.lights := n;
  IF jsonb_typeof(c.rules -> 'max_lights') = 'number' AND n > (c.rules ->> 'max_lights')::numeric THEN
    failures := failures || CASE WHEN (c.rules ->> 'max_lights')::numeric = 1
                                 THEN 'no máximo 1 luz ligada'
                                 ELSE 'no máximo ' || (c.rules ->> 'max_lights') || ' luzes ligadas' END;
  END IF;
  IF jsonb_typeof(c.rules -> 'min_lights') = 'number' AND n < (c.rules ->> 'min_lights')::numeric THEN
    failures := failures || ('pelo menos ' || (c.rules ->> 'min_lights') || ' luzes ligadas');
  END IF;
  want := c.rules ->> 'backdrop';
  IF jsonb_typeof(c.rules -> 'backdrop') = 'string' AND coalesce(NEW.set_json ->> 'backdrop', 'gray') <> want THEN
    failures := failures || ('fundo ' || CASE want WHEN 'black' THEN 'preto' WHEN 'white' THEN 'branco' ELSE want END);
  END IF;
  want := c.rules ->> 'modifier';
  IF jsonb_typeof(c.rules -> 'modifier') = 'string'
     AND NOT EXISTS (SELECT 1 FROM orlumen_private.set_lamps(NEW.set_json) l WHERE l.modifier = want) THEN
    failures := failures || ('usar ' || orlumen_private.modifier_label(want));
  END IF;
  want := c.rules ->> 'only_modifier';
  IF jsonb_typeof(c.rules -> 'only_modifier') = 'string'
     AND EXISTS (SELECT 1 FROM orlumen_private.set_lamps(NEW.set_json) l WHERE l.modifier <> want) THEN
    failures := failures || ('só ' || orlumen_private.modifier_label(want));
  END IF;
  IF cardinality(failures) > 0 THEN
    RAISE EXCEPTION '%', 'Este desafio pede: ' || array_to_string(failures, ', ') || '.';
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER ol_entries_before_write BEFORE INSERT OR UPDATE ON public.ol_entries
  FOR EACH ROW EXECUTE FUNCTION public.ol_entries_before_write();

-- A deleted photo takes its video with it: no link can be signed for it again.
CREATE FUNCTION public.ol_entries_after_delete() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM orlumen_private.drop_object(OLD.video);
  RETURN OLD;
END
$$;
CREATE TRIGGER ol_entries_after_delete AFTER DELETE ON public.ol_entries
  FOR EACH ROW EXECUTE FUNCTION public.ol_entries_after_delete();
-- A replaced video goes too.
CREATE FUNCTION public.ol_entries_after_update() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  IF OLD.video IS NOT NULL AND OLD.video IS DISTINCT FROM NEW.video THEN
    PERFORM orlumen_private.drop_object(OLD.video);
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER ol_entries_after_update AFTER UPDATE ON public.ol_entries
  FOR EACH ROW EXECUTE FUNCTION public.ol_entries_after_update();

-- ---------------------------------------------------------------------------
CREATE TABLE public.ol_profiles (
  user_id      uuid PRIMARY KEY DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  display_name text NOT NULL CONSTRAINT ol_profiles_display_name_check CHECK (char_length(btrim(display_name)) BETWEEN 2 AND 40),
  bio          text NOT NULL DEFAULT '' CHECK (char_length(bio) <= 600),
  roles        text[] NOT NULL DEFAULT '{}' CHECK (cardinality(roles) <= 6 AND char_length(array_to_string(roles, '')) <= 600),
  tips         text NOT NULL DEFAULT '' CHECK (char_length(tips) <= 1500),
  highlight    bigint REFERENCES public.ol_entries (id) ON DELETE SET NULL,
  avatar       text CHECK (avatar IS NULL OR (avatar LIKE 'data:image/jpeg;base64,%' AND char_length(avatar) <= 60000)),
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE public.ol_profiles ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_profiles_read ON public.ol_profiles FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_profiles_insert_own ON public.ol_profiles FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid());
CREATE POLICY ol_profiles_update ON public.ol_profiles FOR UPDATE TO authenticated
  USING (user_id = auth.uid() OR public.ol_am_admin());
GRANT SELECT ON public.ol_profiles TO authenticated;
GRANT INSERT (display_name, bio, roles, tips, highlight, avatar) ON public.ol_profiles TO authenticated;
GRANT UPDATE (display_name, bio, roles, tips, highlight, avatar) ON public.ol_profiles TO authenticated;

-- An administrator may only take another player's photo down.
CREATE FUNCTION public.ol_profiles_before_update() RETURNS trigger
LANGUAGE plpgsql SET search_path = '' AS $$
BEGIN
  IF auth.role() IS DISTINCT FROM 'service_role' AND OLD.user_id IS DISTINCT FROM auth.uid()
     AND (NEW.avatar IS NOT NULL
          OR (NEW.user_id, NEW.display_name, NEW.bio, NEW.roles, NEW.tips, NEW.highlight)
             IS DISTINCT FROM (OLD.user_id, OLD.display_name, OLD.bio, OLD.roles, OLD.tips, OLD.highlight)) THEN
    RAISE EXCEPTION 'permission denied for table ol_profiles' USING ERRCODE = '42501';
  END IF;
  NEW.updated_at := now();
  RETURN NEW;
END
$$;
CREATE TRIGGER ol_profiles_before_update BEFORE UPDATE ON public.ol_profiles
  FOR EACH ROW EXECUTE FUNCTION public.ol_profiles_before_update();

-- ---------------------------------------------------------------------------
-- Votes: each player reads and removes only their own.
CREATE TABLE public.ol_votes (
  entry_id   bigint NOT NULL REFERENCES public.ol_entries (id) ON DELETE CASCADE,
  user_id    uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (entry_id, user_id)
);
CREATE INDEX ol_votes_user_idx ON public.ol_votes (user_id);
ALTER TABLE public.ol_votes ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_votes_read_own ON public.ol_votes FOR SELECT TO authenticated USING (user_id = auth.uid());
CREATE POLICY ol_votes_insert_own ON public.ol_votes FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY ol_votes_delete_own ON public.ol_votes FOR DELETE TO authenticated USING (user_id = auth.uid());
GRANT SELECT, DELETE ON public.ol_votes TO authenticated;
GRANT INSERT (entry_id) ON public.ol_votes TO authenticated;

-- The voting rules, one voter at a time: never one's own photo, only while
-- the challenge is open, three votes per challenge; voting again for the same
-- photo changes nothing.
CREATE FUNCTION public.ol_votes_before_insert() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  e public.ol_entries%ROWTYPE;
  c public.ol_challenges%ROWTYPE;
BEGIN
  IF auth.role() = 'service_role' THEN RETURN NEW; END IF;
  NEW.user_id := auth.uid();
  PERFORM pg_advisory_xact_lock(hashtextextended('ol_votes:' || NEW.user_id::text, 0));
  SELECT * INTO e FROM public.ol_entries WHERE id = NEW.entry_id;
  IF NOT FOUND THEN RAISE EXCEPTION 'envio não encontrado'; END IF;
  IF e.user_id = NEW.user_id THEN RAISE EXCEPTION 'não dá para votar na própria foto'; END IF;
  SELECT * INTO c FROM public.ol_challenges WHERE id = e.challenge_id;
  IF now() < c.starts_at OR now() > c.ends_at THEN RAISE EXCEPTION 'votação encerrada'; END IF;
  IF EXISTS (SELECT 1 FROM public.ol_votes WHERE entry_id = NEW.entry_id AND user_id = NEW.user_id) THEN
    RETURN NULL;
  END IF;
  IF (SELECT count(*) FROM public.ol_votes v JOIN public.ol_entries x ON x.id = v.entry_id
      WHERE v.user_id = NEW.user_id AND x.challenge_id = e.challenge_id) >= 3 THEN
    RAISE EXCEPTION 'você já usou os 3 votos deste desafio';
  END IF;
  NEW.created_at := now();
  RETURN NEW;
END
$$;
CREATE TRIGGER ol_votes_before_insert BEFORE INSERT ON public.ol_votes
  FOR EACH ROW EXECUTE FUNCTION public.ol_votes_before_insert();

-- ---------------------------------------------------------------------------
CREATE TABLE public.ol_awards (
  id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id      uuid NOT NULL REFERENCES auth.users (id) ON DELETE CASCADE,
  challenge_id text REFERENCES public.ol_challenges (id) ON DELETE SET NULL,
  points       integer NOT NULL CHECK (points BETWEEN -1000 AND 5000),
  reason       text NOT NULL CHECK (char_length(reason) BETWEEN 2 AND 200),
  prize        text CHECK (char_length(prize) <= 200),
  created_by   uuid DEFAULT auth.uid(),
  created_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ol_awards_user_idx ON public.ol_awards (user_id);
ALTER TABLE public.ol_awards ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_awards_read ON public.ol_awards FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_awards_admin_insert ON public.ol_awards FOR INSERT TO authenticated WITH CHECK (public.ol_am_admin());
CREATE POLICY ol_awards_admin_update ON public.ol_awards FOR UPDATE TO authenticated
  USING (public.ol_am_admin()) WITH CHECK (public.ol_am_admin());
CREATE POLICY ol_awards_admin_delete ON public.ol_awards FOR DELETE TO authenticated USING (public.ol_am_admin());
GRANT SELECT, DELETE ON public.ol_awards TO authenticated;
GRANT INSERT (user_id, challenge_id, points, reason, prize) ON public.ol_awards TO authenticated;
GRANT UPDATE (challenge_id, points, reason, prize) ON public.ol_awards TO authenticated;

-- ---------------------------------------------------------------------------
CREATE TABLE public.ol_progress (
  user_id    uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  mission_id text NOT NULL CHECK (mission_id ~ '^[a-z0-9][a-z0-9-]{0,39}$'),
  stars      smallint NOT NULL CHECK (stars BETWEEN 1 AND 3),
  xp         integer NOT NULL CHECK (xp BETWEEN 0 AND 250),
  best_ev    double precision CHECK (best_ev IS NULL OR best_ev BETWEEN -20 AND 20),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (user_id, mission_id)
);
ALTER TABLE public.ol_progress ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_progress_read ON public.ol_progress FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_progress_insert_own ON public.ol_progress FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY ol_progress_update_own ON public.ol_progress FOR UPDATE TO authenticated
  USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());
GRANT SELECT ON public.ol_progress TO authenticated;
GRANT INSERT (mission_id, stars, xp, best_ev) ON public.ol_progress TO authenticated;
GRANT UPDATE (mission_id, stars, xp, best_ev) ON public.ol_progress TO authenticated;

-- A better result replaces a worse one; stars never drop.
CREATE FUNCTION public.ol_progress_before_update() RETURNS trigger
LANGUAGE plpgsql SET search_path = '' AS $$
BEGIN
  IF NEW.stars < OLD.stars THEN RETURN OLD; END IF;
  NEW.updated_at := now();
  RETURN NEW;
END
$$;
CREATE TRIGGER ol_progress_before_update BEFORE UPDATE ON public.ol_progress
  FOR EACH ROW EXECUTE FUNCTION public.ol_progress_before_update();

-- ---------------------------------------------------------------------------
-- Models players share through the store (their own "models" folder).
CREATE TABLE public.ol_models (
  id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id    uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  name       text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 40),
  path       text NOT NULL CHECK (path ~ ('^' || user_id::text || '/models/[A-Za-z0-9_-][A-Za-z0-9._-]{0,119}$')),
  ext        text NOT NULL CHECK (ext IN ('glb', 'fbx', 'obj')),
  size       bigint NOT NULL CHECK (size BETWEEN 0 AND 200000000),
  created_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE public.ol_models ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_models_read ON public.ol_models FOR SELECT TO authenticated USING (true);
CREATE POLICY ol_models_insert_own ON public.ol_models FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY ol_models_delete_own ON public.ol_models FOR DELETE TO authenticated USING (user_id = auth.uid());
GRANT SELECT, DELETE ON public.ol_models TO authenticated;
GRANT INSERT (name, path, ext, size) ON public.ol_models TO authenticated;

CREATE FUNCTION public.ol_models_after_delete() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM orlumen_private.drop_object(OLD.path);
  RETURN OLD;
END
$$;
CREATE TRIGGER ol_models_after_delete AFTER DELETE ON public.ol_models
  FOR EACH ROW EXECUTE FUNCTION public.ol_models_after_delete();

-- ---------------------------------------------------------------------------
-- Players taken out of the ranking. Everybody may ask (so the page can tell
-- that the table exists); only administrators see rows or change them.
CREATE TABLE public.ol_hidden (
  user_id    uuid PRIMARY KEY REFERENCES auth.users (id) ON DELETE CASCADE,
  reason     text CHECK (char_length(reason) <= 200),
  created_by uuid DEFAULT auth.uid(),
  created_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE public.ol_hidden ENABLE ROW LEVEL SECURITY;
CREATE POLICY ol_hidden_admin_read ON public.ol_hidden FOR SELECT TO authenticated USING (public.ol_am_admin());
CREATE POLICY ol_hidden_admin_insert ON public.ol_hidden FOR INSERT TO authenticated WITH CHECK (public.ol_am_admin());
CREATE POLICY ol_hidden_admin_update ON public.ol_hidden FOR UPDATE TO authenticated
  USING (public.ol_am_admin()) WITH CHECK (public.ol_am_admin());
CREATE POLICY ol_hidden_admin_delete ON public.ol_hidden FOR DELETE TO authenticated USING (public.ol_am_admin());
GRANT SELECT, DELETE ON public.ol_hidden TO authenticated;
GRANT INSERT (user_id, reason), UPDATE (user_id, reason) ON public.ol_hidden TO authenticated;

-- ---------------------------------------------------------------------------
-- Photos with their author's name and vote count, for everybody to see.
CREATE VIEW public.ol_entries_public WITH (security_barrier = true) AS
  SELECT e.id, e.challenge_id, e.user_id, coalesce(p.display_name, 'jogador') AS author, e.title, e.image,
         e.set_json, e.lights, e.ev, e.video, e.created_at,
         (SELECT count(*) FROM public.ol_votes v WHERE v.entry_id = e.id)::integer AS votes
  FROM public.ol_entries e
  LEFT JOIN public.ol_profiles p ON p.user_id = e.user_id;
GRANT SELECT ON public.ol_entries_public TO authenticated;

-- The ranking, with the same arithmetic as the page's local ranking: taking
-- part 20 + the challenge's bonus, 15 for an exposure within 0.3 EV, 10 a
-- vote; 150/90/50 for the podium of a closed challenge (photos with a vote,
-- most votes first, newest first among equals); awards; mission XP.
CREATE VIEW public.ol_leaderboard WITH (security_barrier = true) AS
  WITH scored AS (
    SELECT e.id, e.user_id, e.challenge_id, e.created_at, coalesce(c.kind, 'semanal') AS kind,
           (SELECT count(*) FROM public.ol_votes v WHERE v.entry_id = e.id)::integer AS votes,
           (c.id IS NOT NULL AND now() BETWEEN c.starts_at AND c.ends_at) AS open,
           coalesce(c.bonus_points, 0) + CASE WHEN e.ev IS NOT NULL AND abs(e.ev) <= 0.3 THEN 15 ELSE 0 END AS extra
    FROM public.ol_entries e
    LEFT JOIN public.ol_challenges c ON c.id = e.challenge_id
  ), pts AS (
    SELECT s.*, 20 + s.extra + 10 * s.votes AS points FROM scored s
  ), ranked AS (
    SELECT p.user_id,
           row_number() OVER (PARTITION BY p.challenge_id ORDER BY p.votes DESC, p.created_at DESC, p.id DESC) AS place
    FROM pts p WHERE NOT p.open AND p.votes > 0
  ), podium AS (
    SELECT r.user_id, count(*)::integer AS podiums,
           sum(CASE r.place WHEN 1 THEN 150 WHEN 2 THEN 90 ELSE 50 END)::integer AS points
    FROM ranked r WHERE r.place <= 3 GROUP BY r.user_id
  ), per_user AS (
    SELECT p.user_id, sum(p.points)::integer AS points,
           coalesce(sum(p.points) FILTER (WHERE p.open), 0)::integer AS week,
           count(*)::integer AS entries, sum(p.votes)::integer AS votes,
           count(*) FILTER (WHERE p.kind <> 'semanal')::integer AS extras
    FROM pts p GROUP BY p.user_id
  ), awarded AS (
    SELECT a.user_id, sum(a.points)::integer AS points FROM public.ol_awards a GROUP BY a.user_id
  ), missions AS (
    SELECT g.user_id, sum(g.xp)::integer AS xp FROM public.ol_progress g GROUP BY g.user_id
  ), everyone AS (
    SELECT user_id FROM public.ol_profiles UNION SELECT user_id FROM public.ol_entries
    UNION SELECT user_id FROM public.ol_awards UNION SELECT user_id FROM public.ol_progress
  )
  SELECT u.user_id, coalesce(pr.display_name, 'jogador') AS name, coalesce(pr.roles, '{}') AS roles,
         (coalesce(pu.points, 0) + coalesce(po.points, 0) + coalesce(aw.points, 0))::integer AS points,
         coalesce(pu.week, 0) AS week, coalesce(pu.entries, 0) AS entries, coalesce(pu.votes, 0) AS votes,
         coalesce(po.podiums, 0) AS podiums, coalesce(pu.extras, 0) AS extras, coalesce(mi.xp, 0) AS mission_xp,
         pr.avatar
  FROM everyone u
  LEFT JOIN public.ol_profiles pr ON pr.user_id = u.user_id
  LEFT JOIN per_user pu ON pu.user_id = u.user_id
  LEFT JOIN podium po ON po.user_id = u.user_id
  LEFT JOIN awarded aw ON aw.user_id = u.user_id
  LEFT JOIN missions mi ON mi.user_id = u.user_id
  WHERE NOT EXISTS (SELECT 1 FROM public.ol_hidden h WHERE h.user_id = u.user_id);
GRANT SELECT ON public.ol_leaderboard TO authenticated;

-- ---------------------------------------------------------------------------
-- The week's two challenges, made from the same templates, ids and texts as
-- the page's own generator (weeks of America/Sao_Paulo time).
CREATE FUNCTION orlumen_private.week_challenges(at timestamptz) RETURNS SETOF public.ol_challenges
LANGUAGE plpgsql STABLE SET search_path = '' AS $$
DECLARE
  local_ts timestamp := at AT TIME ZONE 'America/Sao_Paulo';
  y integer := to_char(local_ts, 'IYYY')::integer;
  w integer := to_char(local_ts, 'IW')::integer;
  monday timestamp := date_trunc('week', local_ts);
  wkey text := to_char(local_ts, 'IYYY') || '-S' || to_char(local_ts, 'IW');
  k integer := y * 53 + w;
  t_ids text[] := ARRAY['rembrandt', 'butterfly', 'split', 'clamshell', 'rim', 'highkey', 'lowkey', 'colorgel'];
  t_titles text[] := ARRAY['Rembrandt', 'Borboleta (Paramount)', 'Split', 'Clamshell', 'Contraluz de contorno',
                           'High key', 'Low key', 'Fundo colorido'];
  t_briefs text[] := ARRAY[
    'Uma luz principal alta, a ~45° do rosto, que deixe um triângulo de luz na bochecha do lado da sombra.',
    'Luz principal na frente e acima do rosto: a sombra do nariz cai reta, em forma de borboleta, logo abaixo dele.',
    'Metade do rosto na luz, metade na sombra: a principal a 90° do modelo.',
    'Duas fontes suaves, uma acima e outra abaixo do rosto, como uma concha: pele lisa e olhos brilhando.',
    'Recorte o modelo do fundo escuro com luz de contorno nos dois lados.',
    'Fundo branco estourado de leve e rosto claro, sem sombras pesadas.',
    'Quase tudo escuro: só o essencial do rosto aparece.',
    'Rosto com luz neutra e o fundo com uma cor marcante só com a luz e o papel.'];
  t_tips jsonb := '[
    ["Principal a 45° na horizontal e uns 40° acima dos olhos", "O triângulo não pode ser maior que o olho", "Fundo escuro ajuda"],
    ["Principal centralizada, acima da câmera", "Beauty dish combina com esse padrão", "Um rebatedor embaixo vira clamshell"],
    ["Luz bem de lado, na altura dos olhos", "Fundo preto deixa o efeito mais forte"],
    ["Octabox ou beauty dish por cima", "Por baixo, mais fraca (1 a 2 stops)"],
    ["Stripbox atrás, de cada lado", "Fundo preto", "A frente pode ficar quase sem luz"],
    ["Luzes só no fundo, 1 a 1,5 stop acima do rosto", "Principal grande e de frente"],
    ["Snoot ou fresnel fechado", "Fundo preto e luz rasante"],
    ["Escolha o papel colorido", "Uma luz só para o fundo", "Cuide para a cor do fundo não sujar o rosto"]]';
  t_tags jsonb := '[["1 luz", "retrato clássico"], ["beleza", "1–2 luzes"], ["dramático", "1 luz"], ["beleza", "2 luzes"],
    ["low key", "2–3 luzes"], ["comercial", "3+ luzes"], ["dramático", "1–2 luzes"], ["criativo", "2 luzes"]]';
  r_rules jsonb := '[{"label": "Só 1 luz", "max_lights": 1}, {"label": "Fundo preto", "backdrop": "black"},
    {"label": "Com snoot", "modifier": "snoot"}, {"label": "Três luzes ou mais", "min_lights": 3},
    {"label": "Só luz contínua (LED)", "only_modifier": "led"}, {"label": "Fundo branco", "backdrop": "white"}]';
  r_lower text[] := ARRAY['só 1 luz', 'fundo preto', 'com snoot', 'três luzes ou mais', 'só luz contínua (led)', 'fundo branco'];
  a integer := k % 8;
  b integer := (k + 3) % 8;
  r integer := k % 6;
  s timestamptz := monday AT TIME ZONE 'America/Sao_Paulo';
  e timestamptz := (monday + interval '6 days 23:59:59') AT TIME ZONE 'America/Sao_Paulo';
  out public.ol_challenges%ROWTYPE;
BEGIN
  out.id := wkey || '-' || t_ids[a + 1];
  out.kind := 'semanal';
  out.title := t_titles[a + 1];
  out.brief := t_briefs[a + 1];
  out.tips := ARRAY(SELECT jsonb_array_elements_text(t_tips -> a));
  out.tags := ARRAY(SELECT jsonb_array_elements_text(t_tags -> a));
  out.starts_at := s;
  out.ends_at := e;
  out.bonus_points := 0;
  out.prize := NULL;
  out.rules := '{}';
  out.created_by := NULL;
  out.created_at := now();
  RETURN NEXT out;
  out.id := wkey || '-extra-' || t_ids[b + 1];
  out.kind := 'extra';
  out.title := t_titles[b + 1] || ' · ' || (r_rules -> r ->> 'label');
  out.brief := t_briefs[b + 1] || ' Regra do extra: ' || r_lower[r + 1] || '.';
  out.tips := ARRAY(SELECT jsonb_array_elements_text(t_tips -> b));
  out.tags := ARRAY(SELECT jsonb_array_elements_text(t_tags -> b)) || ARRAY['extra'];
  out.bonus_points := 30;
  out.rules := r_rules -> r;
  RETURN NEXT out;
END
$$;
REVOKE ALL ON FUNCTION orlumen_private.week_challenges(timestamptz) FROM PUBLIC;
GRANT USAGE ON SCHEMA orlumen_private TO service_role;
GRANT EXECUTE ON FUNCTION orlumen_private.week_challenges(timestamptz) TO service_role;

-- Makes the current week's challenges when they are missing (any number of
-- callers at once make them once) and answers the open challenges.
CREATE FUNCTION public.ol_ensure_week() RETURNS SETOF public.ol_challenges
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  INSERT INTO public.ol_challenges (id, kind, title, brief, tips, tags, starts_at, ends_at, bonus_points, prize, rules,
                                    created_by)
    SELECT w.id, w.kind, w.title, w.brief, w.tips, w.tags, w.starts_at, w.ends_at, w.bonus_points, w.prize, w.rules, NULL
    FROM orlumen_private.week_challenges(now()) w
  ON CONFLICT (id) DO NOTHING;
  RETURN QUERY
    SELECT * FROM public.ol_challenges c
    WHERE now() BETWEEN c.starts_at AND c.ends_at
    ORDER BY (c.kind <> 'semanal'), c.ends_at, c.id;
END
$$;
REVOKE ALL ON FUNCTION public.ol_ensure_week() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.ol_ensure_week() TO authenticated, service_role;

REVOKE ALL ON FUNCTION public.ol_entries_before_write(), public.ol_entries_after_delete(),
  public.ol_entries_after_update(), public.ol_profiles_before_update(), public.ol_votes_before_insert(),
  public.ol_progress_before_update(), public.ol_models_after_delete() FROM PUBLIC;
