-- Reviews name a product the catalogue shows, and a hidden product's packages go to the staff only.

-- The product the launcher's review page is about; publishing its package keeps this row.
INSERT INTO public.products (id, name) VALUES ('zeze-rera', 'Zeze Rera') ON CONFLICT (id) DO NOTHING;

-- A review is written (or moved) only onto a product its author can see: the subquery runs
-- under the products' own row rule, so a hidden or unknown product refuses it like any other
-- row the rules refuse.
DROP POLICY reviews_insert_own ON public.reviews;
CREATE POLICY reviews_insert_own ON public.reviews FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid()
              AND EXISTS (SELECT 1 FROM public.products p WHERE p.id = reviews.product_id AND p.visible));
DROP POLICY reviews_update_own ON public.reviews;
CREATE POLICY reviews_update_own ON public.reviews FOR UPDATE TO authenticated
  USING (user_id = auth.uid())
  WITH CHECK (user_id = auth.uid()
              AND EXISTS (SELECT 1 FROM public.products p WHERE p.id = reviews.product_id AND p.visible));

-- The newest release of a product for a platform, with its files in order; a hidden
-- product's only for the staff.
CREATE OR REPLACE FUNCTION vrn.download(p_product text, p_platform text) RETURNS json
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
  JOIN public.products p ON p.id = r.product_id
  WHERE r.product_id = p_product AND r.platform = p_platform
    AND (p.visible OR current_user = 'service_role')
  ORDER BY r.published_at DESC, r.version DESC
  LIMIT 1
$$;

-- Whether a stored package file belongs to a hidden product: its signed links then serve
-- only links the staff made.
CREATE FUNCTION vrn.package_object_hidden(p_object text) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT EXISTS (SELECT 1 FROM vrn.package_files f JOIN public.products p ON p.id = f.product_id
                 WHERE f.object_name = p_object AND NOT p.visible)
$$;
REVOKE ALL ON FUNCTION vrn.package_object_hidden(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vrn.package_object_hidden(text) TO service_role;
