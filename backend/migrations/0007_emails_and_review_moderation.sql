-- One normal form for e-mail addresses, used wherever one is stored or looked up: NFC,
-- then lower case by Unicode's rules. "Élodie@..." and "élodie@..." are one account.
CREATE FUNCTION auth.normalise_email(address text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT lower(normalize(btrim(address), NFC))
$$;
GRANT EXECUTE ON FUNCTION auth.normalise_email(text) TO auth_admin;

-- Addresses stored before, in another form, take the normal one (unless that would make
-- two accounts share it; those keep theirs and sign in as before).
UPDATE auth.users u SET email = auth.normalise_email(u.email)
WHERE u.email IS DISTINCT FROM auth.normalise_email(u.email)
  AND NOT EXISTS (SELECT 1 FROM auth.users o
                  WHERE o.id <> u.id AND lower(o.email) = auth.normalise_email(u.email));

-- A review moved to another product goes back to moderation like any edit, and the staff's
-- reply, written about the other product, goes with the move.
CREATE OR REPLACE FUNCTION public.reviews_before_write() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := now();
  IF current_user <> 'service_role' THEN
    IF TG_OP = 'INSERT' THEN
      NEW.status := 'pendente';
      NEW.reply := NULL;
    ELSIF NEW.product_id IS DISTINCT FROM OLD.product_id THEN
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
