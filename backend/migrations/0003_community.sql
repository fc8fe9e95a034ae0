-- Catalogue, reviews and suggestions read and written by the launcher's community pages.

CREATE TABLE public.products (
  id          text PRIMARY KEY CHECK (id ~ '^[a-z0-9][a-z0-9-]{0,63}$'),
  name        text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 80),
  tagline     text CHECK (char_length(tagline) <= 300),
  coming_soon boolean NOT NULL DEFAULT false,
  kind        text NOT NULL DEFAULT 'tool' CHECK (kind IN ('tool', 'special')),
  bundle_id   text CHECK (char_length(bundle_id) <= 64),
  sort        integer NOT NULL DEFAULT 0,
  visible     boolean NOT NULL DEFAULT true,
  created_at  timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE public.products ENABLE ROW LEVEL SECURITY;
CREATE POLICY products_read ON public.products FOR SELECT TO anon, authenticated USING (visible);
GRANT SELECT ON public.products TO anon, authenticated;
GRANT ALL ON public.products TO service_role;

CREATE VIEW public.products_public AS
  SELECT id, name, tagline, coming_soon, kind, bundle_id, sort
  FROM public.products
  WHERE visible;
GRANT SELECT ON public.products_public TO anon, authenticated, service_role;

-- One review per user and product. Users write only the content columns; the
-- moderation status and the staff reply are the staff's (service role).
CREATE TABLE public.reviews (
  id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id      uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  product_id   text NOT NULL CHECK (char_length(product_id) BETWEEN 1 AND 64),
  rating       smallint NOT NULL CHECK (rating BETWEEN 1 AND 5),
  title        text CHECK (char_length(title) <= 80),
  body         text NOT NULL CHECK (char_length(body) BETWEEN 10 AND 2000),
  display_name text NOT NULL CHECK (char_length(display_name) BETWEEN 2 AND 40),
  status       text NOT NULL DEFAULT 'pendente' CHECK (status IN ('pendente', 'aprovada', 'rejeitada')),
  reply        text CHECK (char_length(reply) <= 2000),
  source       text CHECK (char_length(source) <= 40),
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT reviews_user_product_key UNIQUE (user_id, product_id)
);
CREATE INDEX reviews_product_status_idx ON public.reviews (product_id, status, created_at DESC);

ALTER TABLE public.reviews ENABLE ROW LEVEL SECURITY;
CREATE POLICY reviews_select_own ON public.reviews FOR SELECT TO authenticated
  USING (user_id = auth.uid());
CREATE POLICY reviews_insert_own ON public.reviews FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid());
CREATE POLICY reviews_update_own ON public.reviews FOR UPDATE TO authenticated
  USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());
CREATE POLICY reviews_delete_own ON public.reviews FOR DELETE TO authenticated
  USING (user_id = auth.uid());

GRANT SELECT, DELETE ON public.reviews TO authenticated;
GRANT INSERT (product_id, rating, title, body, display_name, source) ON public.reviews TO authenticated;
GRANT UPDATE (product_id, rating, title, body, display_name, source) ON public.reviews TO authenticated;
GRANT ALL ON public.reviews TO service_role;

-- An edited review goes back to moderation; the staff's own edits keep their status.
CREATE FUNCTION public.reviews_before_write() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := now();
  IF current_user <> 'service_role' THEN
    IF TG_OP = 'INSERT' THEN
      NEW.status := 'pendente';
      NEW.reply := NULL;
    ELSIF (NEW.rating, NEW.title, NEW.body, NEW.display_name)
          IS DISTINCT FROM (OLD.rating, OLD.title, OLD.body, OLD.display_name) THEN
      NEW.status := 'pendente';
    END IF;
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER reviews_before_write BEFORE INSERT OR UPDATE ON public.reviews
  FOR EACH ROW EXECUTE FUNCTION public.reviews_before_write();

-- What everybody may read: approved reviews, without who wrote them.
CREATE VIEW public.reviews_public AS
  SELECT id, product_id, rating, title, body, display_name, reply, created_at
  FROM public.reviews
  WHERE status = 'aprovada';
GRANT SELECT ON public.reviews_public TO anon, authenticated, service_role;

CREATE VIEW public.review_stats AS
  SELECT product_id, count(*)::integer AS total, round(avg(rating), 2) AS average
  FROM public.reviews
  WHERE status = 'aprovada'
  GROUP BY product_id;
GRANT SELECT ON public.review_stats TO anon, authenticated, service_role;

CREATE TABLE public.suggestions (
  id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id    uuid NOT NULL DEFAULT auth.uid() REFERENCES auth.users (id) ON DELETE CASCADE,
  email      text,
  kind       text NOT NULL DEFAULT 'ideia' CHECK (kind IN ('ideia', 'bug', 'plugin', 'outro')),
  message    text NOT NULL CHECK (char_length(message) BETWEEN 5 AND 4000),
  status     text NOT NULL DEFAULT 'nova' CHECK (status IN ('nova', 'lida', 'planejada', 'feita', 'descartada')),
  admin_note text CHECK (char_length(admin_note) <= 4000),
  source     text CHECK (char_length(source) <= 40),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX suggestions_user_created_idx ON public.suggestions (user_id, created_at DESC);

ALTER TABLE public.suggestions ENABLE ROW LEVEL SECURITY;
CREATE POLICY suggestions_select_own ON public.suggestions FOR SELECT TO authenticated
  USING (user_id = auth.uid());
CREATE POLICY suggestions_insert_own ON public.suggestions FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid());

GRANT SELECT ON public.suggestions TO authenticated;
GRANT INSERT (kind, message, source) ON public.suggestions TO authenticated;
GRANT ALL ON public.suggestions TO service_role;

-- At most ten suggestions per user and calendar day (Brazilian time). The
-- advisory lock makes concurrent sends of one user count one after another.
CREATE FUNCTION public.suggestions_before_insert() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  day_start timestamptz := date_trunc('day', now() AT TIME ZONE 'America/Sao_Paulo') AT TIME ZONE 'America/Sao_Paulo';
BEGIN
  PERFORM pg_advisory_xact_lock(hashtextextended('suggestions:' || NEW.user_id::text, 0));
  IF (SELECT count(*) FROM public.suggestions
      WHERE user_id = NEW.user_id AND created_at >= day_start) >= 10 THEN
    RAISE EXCEPTION 'limite de 10 sugestões por dia'
      USING HINT = 'Tente de novo amanhã.';
  END IF;
  IF current_user <> 'service_role' THEN
    NEW.status := 'nova';
    NEW.admin_note := NULL;
    NEW.created_at := now();
    NEW.email := auth.email();
  END IF;
  NEW.updated_at := now();
  RETURN NEW;
END
$$;
CREATE TRIGGER suggestions_before_insert BEFORE INSERT ON public.suggestions
  FOR EACH ROW EXECUTE FUNCTION public.suggestions_before_insert();

