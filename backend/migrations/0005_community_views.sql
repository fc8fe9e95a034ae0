-- The public views filter before any condition a client adds is evaluated.
ALTER VIEW public.products_public SET (security_barrier = true);
ALTER VIEW public.reviews_public SET (security_barrier = true);
ALTER VIEW public.review_stats SET (security_barrier = true);

-- How many suggestions the caller may still send today.
CREATE OR REPLACE FUNCTION public.suggestions_left_today() RETURNS integer
LANGUAGE sql STABLE AS $$
  SELECT greatest(0, 10 - count(*))::integer
  FROM public.suggestions
  WHERE user_id = auth.uid()
    AND created_at >= date_trunc('day', now() AT TIME ZONE 'America/Sao_Paulo') AT TIME ZONE 'America/Sao_Paulo'
$$;
REVOKE ALL ON FUNCTION public.suggestions_left_today() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.suggestions_left_today() TO authenticated, service_role;
