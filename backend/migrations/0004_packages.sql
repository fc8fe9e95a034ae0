-- Tool packages and the two server operations ("me", "download") of /functions/v1/api.
-- Kept out of the public schema so the REST service does not expose them.
CREATE SCHEMA vrn;
GRANT USAGE ON SCHEMA vrn TO authenticated, service_role;

CREATE TABLE vrn.package_releases (
  product_id   text NOT NULL REFERENCES public.products (id) ON DELETE CASCADE,
  platform     text NOT NULL CHECK (platform ~ '^[a-z0-9][a-z0-9_-]{0,31}$'),
  version      text NOT NULL CHECK (version ~ '^[A-Za-z0-9.-]{1,64}$'),
  published_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (product_id, platform, version)
);

CREATE TABLE vrn.package_files (
  product_id  text NOT NULL,
  platform    text NOT NULL,
  version     text NOT NULL,
  position    integer NOT NULL,
  name        text NOT NULL CHECK (name ~ '^[^/\\:]{1,255}$' AND position('..' IN name) = 0),
  object_name text NOT NULL,
  sha256      text NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$'),
  size        bigint NOT NULL CHECK (size >= 0),
  PRIMARY KEY (product_id, platform, version, name),
  FOREIGN KEY (product_id, platform, version)
    REFERENCES vrn.package_releases (product_id, platform, version) ON DELETE CASCADE
);

GRANT SELECT ON vrn.package_releases, vrn.package_files TO authenticated;
GRANT ALL ON vrn.package_releases, vrn.package_files TO service_role;

-- The signed-in account with the newest published version of each product.
CREATE FUNCTION vrn.me() RETURNS json
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT json_build_object(
    'id', u.id,
    'email', u.email,
    'created_at', u.created_at,
    'products', coalesce((
      SELECT json_agg(json_build_object('id', p.id, 'name', p.name,
                                        'latest_version', r.version)
                      ORDER BY p.sort, p.id)
      FROM public.products p
      JOIN LATERAL (
        SELECT version FROM vrn.package_releases pr
        WHERE pr.product_id = p.id
        ORDER BY pr.published_at DESC, pr.version DESC
        LIMIT 1) r ON true
      WHERE p.visible), '[]'::json))
  FROM auth.users u
  WHERE u.id = auth.uid()
$$;
REVOKE ALL ON FUNCTION vrn.me() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vrn.me() TO authenticated;

-- The newest release of a product for a platform, with its files in order.
CREATE FUNCTION vrn.download(p_product text, p_platform text) RETURNS json
LANGUAGE sql STABLE AS $$
  SELECT json_build_object(
    'product', r.product_id,
    'platform', r.platform,
    'version', r.version,
    'published_at', r.published_at,
    'files', coalesce((
      SELECT json_agg(json_build_object('name', f.name, 'object', f.object_name,
                                        'sha256', f.sha256, 'size', f.size)
                      ORDER BY f.position)
      FROM vrn.package_files f
      WHERE (f.product_id, f.platform, f.version) = (r.product_id, r.platform, r.version)),
      '[]'::json))
  FROM vrn.package_releases r
  WHERE r.product_id = p_product AND r.platform = p_platform
  ORDER BY r.published_at DESC, r.version DESC
  LIMIT 1
$$;
REVOKE ALL ON FUNCTION vrn.download(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vrn.download(text, text) TO authenticated, service_role;
