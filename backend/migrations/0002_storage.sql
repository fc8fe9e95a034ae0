-- Object store metadata. The files live on disk under the gateway's storage
-- folder; these rows decide, through row-level security, who may see or change them.
CREATE SCHEMA storage;
GRANT USAGE ON SCHEMA storage TO anon, authenticated, service_role;

CREATE TABLE storage.buckets (
  id              text PRIMARY KEY CHECK (id ~ '^[a-z0-9][a-z0-9_-]{0,62}$'),
  name            text NOT NULL,
  public          boolean NOT NULL DEFAULT false,
  file_size_limit bigint,
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE storage.objects (
  id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  bucket_id        text NOT NULL REFERENCES storage.buckets (id),
  name             text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 1024),
  owner            uuid DEFAULT auth.uid(),
  metadata         jsonb NOT NULL DEFAULT '{}',
  created_at       timestamptz NOT NULL DEFAULT now(),
  updated_at       timestamptz NOT NULL DEFAULT now(),
  last_accessed_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (bucket_id, name)
);

-- Folder parts of an object name: 'a/b/c.txt' gives {a,b}.
CREATE FUNCTION storage.foldername(name text) RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT (string_to_array(name, '/'))[1 : cardinality(string_to_array(name, '/')) - 1]
$$;
CREATE FUNCTION storage.filename(name text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT (string_to_array(name, '/'))[cardinality(string_to_array(name, '/'))]
$$;
GRANT EXECUTE ON FUNCTION storage.foldername(text), storage.filename(text)
  TO anon, authenticated, service_role;

ALTER TABLE storage.buckets ENABLE ROW LEVEL SECURITY;
ALTER TABLE storage.objects ENABLE ROW LEVEL SECURITY;
GRANT SELECT ON storage.buckets TO anon, authenticated;
GRANT ALL ON storage.buckets TO service_role;
GRANT SELECT, INSERT, UPDATE, DELETE ON storage.objects TO authenticated;
GRANT ALL ON storage.objects TO service_role;

CREATE POLICY buckets_read ON storage.buckets FOR SELECT TO anon, authenticated USING (true);

-- The light studio's bucket: every signed-in user may read (and so sign links to)
-- any object, but writes only inside the folder named by their own user id.
INSERT INTO storage.buckets (id, name, public) VALUES ('orlumen', 'orlumen', false);

CREATE POLICY orlumen_read ON storage.objects FOR SELECT TO authenticated
  USING (bucket_id = 'orlumen');
CREATE POLICY orlumen_insert_own ON storage.objects FOR INSERT TO authenticated
  WITH CHECK (bucket_id = 'orlumen' AND (storage.foldername(name))[1] = auth.uid()::text);
CREATE POLICY orlumen_update_own ON storage.objects FOR UPDATE TO authenticated
  USING (bucket_id = 'orlumen' AND (storage.foldername(name))[1] = auth.uid()::text)
  WITH CHECK (bucket_id = 'orlumen' AND (storage.foldername(name))[1] = auth.uid()::text);
CREATE POLICY orlumen_delete_own ON storage.objects FOR DELETE TO authenticated
  USING (bucket_id = 'orlumen' AND (storage.foldername(name))[1] = auth.uid()::text);

-- Tool package files: written only by the publish command, handed out as signed links.
INSERT INTO storage.buckets (id, name, public) VALUES ('packages', 'packages', false);
