// /storage/v1: objects in buckets. Metadata rows decide access through
// row-level security; the bytes live under the storage folder.
#include "gateway.h"
#include "jwt.h"
#include "storage_util.h"
#include "store.h"
#include "util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace vrn::gw {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Errors raised here go through this helper, so a storage client gets replies in the storage API's
// own shape.
HttpError st_error(int status, const std::string& error, const std::string& message) {
  return error_in_style(Style::storage, status, error, message);
}

// The order of the tests matters. An unreachable database is told apart first, then single
// SQLSTATEs, then whole classes: 23505 (unique violation) gives 409 and 23503 (foreign key) gives
// 404, while the rest of class 23, such as 23514, and class 22, such as 22P02, fall to 400. With
// the class test first, a duplicate would be answered 400 instead of 409.
HttpError from_db(const DbError& e) {
  if (e.unavailable()) return database_unavailable(Style::storage, e);
  if (e.sqlstate == "42501") return st_error(403, "Unauthorized", e.what());
  if (e.sqlstate == "23505") return st_error(409, "Duplicate", "The resource already exists");
  if (e.sqlstate == "23503") return st_error(404, "Bucket not found", "Bucket not found");
  if (e.sqlstate.rfind("23", 0) == 0 || e.sqlstate.rfind("22", 0) == 0)
    return st_error(400, "InvalidRequest", e.what());
  return st_error(500, "DatabaseError", e.what());
}

// The storage folder has left the folder the backend serves: removed, or moved to another disk
// (which copies it and removes the original). Nothing stored now would be found by a later
// start, and what was stored before is no longer where the gateway reaches it: both are said so,
// never answered as stored or as missing.
HttpError storage_gone(const App& app) {
  // The flag is static, so the log line is written once per process however many requests fail
  // this way; the 503 is still built for each of them. The error is returned, not thrown, so
  // callers write "throw storage_gone(app)".
  static std::once_flag logged;
  std::call_once(logged, [&] {
    std::fprintf(stderr,
                 "vrn-gateway: the storage folder (%s when the gateway started) was removed or moved to another disk "
                 "while the gateway served; objects are neither stored nor served until the backend starts again "
                 "where its folder now is\n",
                 app.storage.opened_as().c_str());
  });
  return st_error(503, "StorageUnavailable",
                  "A pasta do armazenamento do serviço local foi apagada ou levada para outro disco enquanto o "
                  "serviço funcionava: nada é guardado nem lido até o serviço começar de novo onde a pasta está agora.");
}

struct Target {
  std::string bucket, name;
};

// Cuts at the first slash only: "photos/a/b.png" gives bucket "photos" and name "a/b.png". Without
// a slash the whole text is the bucket and the name stays empty. With name_required false the name
// is not checked, so such a caller should use just the bucket.
Target split_target(const std::string& rest, bool name_required = true) {
  auto slash = rest.find('/');
  Target t;
  t.bucket = rest.substr(0, slash);
  if (slash != std::string::npos) t.name = rest.substr(slash + 1);
  if (!valid_bucket_id(t.bucket)) throw st_error(400, "InvalidBucketName", "The bucket name is invalid");
  if (name_required && !valid_object_name(t.name)) throw st_error(400, "InvalidKey", "Invalid key: " + t.name);
  return t;
}

// Answers with the object's bytes or a range of them. It makes no access check of its own: callers
// must have settled that the reader may have the object, and pass the metadata they looked up on
// the way.
Response serve(const App& app, const Request& req, const Target& t, const json& meta) {
  int fd = app.storage.open(object_file(t.bucket, t.name), O_RDONLY);
  if (fd < 0) {
    // A failed open has two meanings. If the storage folder itself is gone the reply is 503, so
    // that a client does not take a stored object for a deleted one; otherwise it is a plain 404.
    if (app.storage.gone()) throw storage_gone(app);
    throw st_error(404, "not_found", "Object not found");
  }
  struct stat stt{};
  // A folder can be opened read-only as well: with "a/b" stored, the path of "a" is a directory.
  // Only regular files are served.
  if (::fstat(fd, &stt) != 0 || !S_ISREG(stt.st_mode)) {
    ::close(fd);
    throw st_error(404, "not_found", "Object not found");
  }
  auto size = static_cast<std::uint64_t>(stt.st_size);
  ByteRange range = parse_range(req.header("range"), size);
  Response r;
  if (range.kind == ByteRange::unsatisfiable) {
    ::close(fd);
    r = Response::json(416, {{"statusCode", "416"}, {"error", "InvalidRange"},
                             {"message", "The requested range is not satisfiable"}});
    r.with("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  // From here the response carries the descriptor, so this function no longer closes it.
  r.fd = fd;
  if (range.kind == ByteRange::partial) {
    r.status = 206;
    r.offset = range.start;
    // Both ends of the range are inclusive, hence the + 1: start 0 and end 99 of a 1000-byte file
    // give length 100 and "bytes 0-99/1000".
    r.length = range.end - range.start + 1;
    r.with("Content-Range",
           "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size));
  } else {
    r.status = 200;
    r.offset = 0;
    r.length = size;
  }
  std::string type = meta.value("mimetype", "application/octet-stream");
  r.with("Content-Type", type);
  r.with("Accept-Ranges", "bytes");
  if (meta.contains("eTag")) r.with("ETag", meta["eTag"].get<std::string>());
  // The stored value is what follows "max-age=", so the prefix is put back here; upload() strips
  // it. Metadata without the key falls back to 3600 seconds.
  r.with("Cache-Control", "max-age=" + meta.value("cacheControl", std::string("3600")));
  // Uploads come from users and are served on the backend's own origin: nothing here may
  // run as a page of it. The browser takes the stored type as given, a page opened from
  // here runs in a sandbox of no origin, and the types a browser would run are downloads.
  r.with("Content-Security-Policy", "default-src 'none'; sandbox");
  const std::string* d = req.query_value("download");
  // The download parameter forces an attachment even when it is empty, in which case the last part
  // of the object's name is used: "a/b/c.png" is saved as "c.png". Types that count as active
  // become attachments without being asked for.
  if (d || active_content_type(type)) {
    std::string fname = d && !d->empty() ? *d : storage_name_tail(t.name);
    // The name goes inside a quoted header value, so quotes, backslashes and control characters,
    // line breaks among them, are dropped. The cast to unsigned char keeps UTF-8 bytes, which
    // would compare as negative where char is signed and be lost.
    std::string safe;
    for (char c : fname)
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) safe.push_back(c);
    r.with("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
  return r;
}

// The query runs under the given role and claims, so the row rules decide what is found. A hidden
// row and a missing one give the same 404, which does not tell the caller that the object exists.
// The connection goes back to the pool on return, before any bytes are served.
json lookup_meta_as(App& app, const std::string& role, const std::string& claims, const Target& t) {
  auto lease = app.pool.acquire();
  try {
    Result r = lease->exec_in_tx(role, claims, true,
                                 "SELECT metadata::text FROM storage.objects WHERE bucket_id = $1 AND name = $2",
                                 {t.bucket, t.name});
    if (!r.rows()) throw st_error(404, "not_found", "Object not found");
    return json::parse(r.get(0, 0));
  } catch (const DbError& e) {
    throw from_db(e);
  }
}

// The bytes of a multipart body's file part, copied into a staging file of their own.
void extract_part(const App& app, const Request& req, const std::string& content_type, StagedFile& out,
                  MultipartFile& part) {
  int fd = app.storage.open(req.body_file, O_RDONLY);
  if (fd < 0) throw st_error(500, "InternalError", "could not read the upload");
  // mmap refuses a length of zero, so an empty body stays a null pointer with an empty view. The
  // mapping outlives the descriptor, which can be closed straight away.
  void* map = req.body_size ? ::mmap(nullptr, req.body_size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (map == MAP_FAILED) throw st_error(500, "InternalError", "could not read the upload");
  std::string_view body(static_cast<const char*>(map), map ? req.body_size : 0);
  auto found = parse_multipart(content_type, body);
  bool written = true;
  if (found) {
    part = *found;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; any other error, or a write of zero bytes, clears written and ends the loop.
    for (std::size_t done = 0; done < part.length && written;) {
      ssize_t n = ::write(out.fd(), body.data() + part.offset + done, part.length - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(out.fd()) == 0;
  }
  // The mapping is released before either throw below, so neither error path leaks it. body must
  // not be used after this point.
  if (map) ::munmap(map, req.body_size);
  if (!found) throw st_error(400, "InvalidRequest", "No file found in the multipart body");
  if (!written) throw st_error(500, "InternalError", "could not store the object");
}

// Takes the bytes in a staging file, records the row in a transaction, and moves the file to its
// final place only after the commit. Readers therefore never meet a half-written object at the
// final path, and an upload that the row rules refuse leaves the old bytes alone.
Response upload(App& app, const Request& req, const Caller& c, const Target& t, bool update) {
  std::string content_type = req.header("content-type");
  std::string cache_control = "3600";
  std::optional<StagedFile> own;
  // The staged file has three possible sources: the raw body already spooled to disk, used as it
  // is; the file part of a multipart body, copied out; or a body held in memory, written out
  // below.
  std::string staged = req.body_file;
  try {
    if (to_lower_ascii(content_type).rfind("multipart/form-data", 0) == 0) {
      own.emplace(app.storage);
      MultipartFile part;
      extract_part(app, req, content_type, *own, part);
      staged = own->name();
      content_type = part.content_type;
      if (!part.cache_control.empty()) cache_control = part.cache_control;
    } else {
      // Only a header that begins with "max-age=" is taken over: "max-age=600" stores "600".
      // Anything else leaves the default of 3600.
      if (std::string cc = req.header("cache-control"); cc.rfind("max-age=", 0) == 0) cache_control = cc.substr(8);
      if (staged.empty()) {  // a body that was held in memory
        own.emplace(app.storage);
        if (::write(own->fd(), req.body.data(), req.body.size()) != static_cast<ssize_t>(req.body.size()) ||
            ::fsync(own->fd()) != 0)
          throw st_error(500, "InternalError", "could not store the object");
        staged = own->name();
      }
    }
  } catch (const std::runtime_error&) {
    if (app.storage.gone()) throw storage_gone(app);
    throw st_error(500, "InternalError", "could not store the object");
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  // An update sets upsert too, so the branches below must test update first; otherwise a PUT to a
  // missing name would insert a row instead of answering 404.
  bool upsert = update || req.header("x-upsert") == "true";
  std::uint64_t size = 0;
  std::optional<std::string> digest;
  if (int fd = app.storage.open(staged, O_RDONLY); fd >= 0) {
    // Size and digest are both read back from the staged file, so they describe the bytes that
    // will be served, whichever way the body arrived.
    digest = sha256_fd(fd, size);
    ::close(fd);
  }
  if (!digest) throw st_error(500, "InternalError", "could not store the object");
  // The tag comes from the content: equal bytes give an equal tag. The quotes are part of the
  // stored value, and serve() sends it unchanged as the ETag header.
  std::string etag = "\"" + digest->substr(0, 32) + "\"";
  json meta = {{"eTag", etag},
               {"size", size},
               {"mimetype", content_type},
               {"cacheControl", cache_control},
               {"lastModified", iso8601_utc(unix_now())},
               {"contentLength", size},
               {"httpStatusCode", 200}};

  std::string dst = object_file(t.bucket, t.name);
  std::string id;
  auto lease = app.pool.acquire();
  // Taken before the transaction and held until the function returns, so it also covers the move
  // after the commit. Without it, two uploads of one name could commit their rows in one order and
  // place their files in the other. Being declared after lease, it is destroyed before the
  // connection is given back.
  ObjectLocks lock(*lease, t.bucket, {t.name});
  try {
    Tx tx(*lease, c.role, c.claims_text);
    // Read as the caller, so a bucket the row rules hide is answered like a missing one. A null
    // limit means no limit for the bucket; with a limit of 1000, a file of 1000 bytes passes and
    // one of 1001 gets 413.
    auto b = tx.exec("SELECT file_size_limit FROM storage.buckets WHERE id = $1", {t.bucket});
    if (!b.rows()) throw st_error(404, "Bucket not found", "Bucket not found");
    if (!b.is_null(0, 0) && static_cast<long long>(size) > std::stoll(b.get(0, 0)))
      throw st_error(413, "Payload too large", "The object exceeded the maximum allowed size");
    // A caller without a user id is stored with a null owner, not an empty string.
    Param owner = c.user_id.empty() ? Param() : Param(c.user_id);
    Result r;
    if (update) {
      r = tx.exec("UPDATE storage.objects SET metadata = $3::jsonb, updated_at = now() "
                  "WHERE bucket_id = $1 AND name = $2 RETURNING id",
                  {t.bucket, t.name, meta.dump()});
      // No row comes back when the object is missing or when the row rules keep the caller from
      // it; both are answered 404. An update leaves the owner as it was, while an upsert over an
      // existing row replaces it.
      if (!r.rows()) throw st_error(404, "not_found", "Object not found");
    } else if (upsert) {
      r = tx.exec("INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, $3, $4::jsonb) "
                  "ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = EXCLUDED.metadata, "
                  "owner = EXCLUDED.owner, updated_at = now() RETURNING id",
                  {t.bucket, t.name, owner, meta.dump()});
    } else {
      // Without upsert, an existing name breaks the unique key, which from_db turns into a 409.
      r = tx.exec("INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, $3, $4::jsonb) "
                  "RETURNING id",
                  {t.bucket, t.name, owner, meta.dump()});
    }
    id = r.get(0, 0);
    // Folders only once the row rules let the caller write here.
    prepare_place(app.storage, dst);
    // Where the staged file belongs is noted before the commit. After the commit the row exists
    // while its bytes are still in staging, and a stop in that gap must not lose track of them.
    write_target(app.storage, staged, t.bucket, t.name, etag);
    if (app.crash_point) app.crash_point("before commit");
    tx.commit();
  } catch (const DbError& e) {
    drop_target(app.storage, staged);
    throw from_db(e);
  } catch (const fs::filesystem_error& e) {
    // This handler has to stand before the one for std::runtime_error, from which filesystem_error
    // derives; the other way round, a name the disk refuses would be answered 500 instead of 400.
    drop_target(app.storage, staged);
    if (app.storage.gone()) throw storage_gone(app);
    // A name the disk cannot hold beside the objects already there ("a" and "a/b"), or a
    // part too long for the file system; the reply never shows the storage folder.
    auto ec = e.code();
    if (ec == std::errc::not_a_directory || ec == std::errc::is_a_directory || ec == std::errc::filename_too_long)
      throw st_error(400, "InvalidKey", "Invalid key: " + t.name);
    throw st_error(500, "InternalError", "could not store the object");
  } catch (const std::runtime_error&) {
    drop_target(app.storage, staged);
    if (app.storage.gone()) throw storage_gone(app);
    throw st_error(500, "InternalError", "could not store the object");
  } catch (...) {
    // Whatever the handlers above did not take is passed on unchanged after the cleanup, so it
    // keeps its own status.
    drop_target(app.storage, staged);
    throw;
  }
  if (app.crash_point) app.crash_point("after commit");
  try {
    // If the move fails, the row just committed is taken back. That runs as service_role because a
    // caller allowed to insert may not be allowed to delete, and it matches the eTag so that a row
    // describing other content is left alone.
    place(app.storage, staged, dst);
  } catch (const fs::filesystem_error&) {
    // Another name made a folder of this path since the check, or the folder is gone: the row
    // cannot keep it.
    lease->exec_in_tx("service_role", R"({"role":"service_role"})", false,
                      "DELETE FROM storage.objects WHERE bucket_id = $1 AND name = $2 AND metadata->>'eTag' = $3",
                      {t.bucket, t.name, etag});
    drop_target(app.storage, staged);
    if (app.storage.gone()) throw storage_gone(app);
    throw st_error(400, "InvalidKey", "Invalid key: " + t.name);
  }
  return Response::json(200, {{"Key", t.bucket + "/" + t.name}, {"Id", id}});
}

// The row goes first, and RETURNING shows whether the rules let the caller delete it. The file is
// removed only after that, still under the lock, so an upload of the same name cannot place its
// bytes in between and lose them.
Response remove_one(App& app, const Caller& c, const Target& t) {
  try {
    auto lease = app.pool.acquire();
    ObjectLocks lock(*lease, t.bucket, {t.name});
    Result r = lease->exec_in_tx(c.role, c.claims_text, false,
                                 "DELETE FROM storage.objects WHERE bucket_id = $1 AND name = $2 RETURNING id",
                                 {t.bucket, t.name});
    if (!r.rows()) throw st_error(404, "not_found", "Object not found");
    app.storage.remove(object_file(t.bucket, t.name));
  } catch (const DbError& e) {
    throw from_db(e);
  }
  return Response::json(200, {{"message", "Successfully deleted"}});
}

Response remove_many(App& app, const Request& req, const Caller& c, const std::string& bucket) {
  json b = req.body.empty() ? json::object() : parse_json_body(req.body);
  if (!b.is_object() || !b.contains("prefixes") || !b["prefixes"].is_array())
    throw st_error(400, "InvalidRequest", "body must have a prefixes array");
  // Entries that are not strings or not valid names are skipped, not refused. The rest travel to
  // the database as one JSON parameter, so the SQL text is the same for any number of names.
  json names = json::array();
  for (const auto& p : b["prefixes"])
    if (p.is_string() && valid_object_name(p.get<std::string>())) names.push_back(p);
  json removed = json::array();
  try {
    auto lease = app.pool.acquire();
    std::vector<std::string> locked;
    for (const auto& n : names) locked.push_back(n.get<std::string>());
    ObjectLocks lock(*lease, bucket, locked);
    Result r = lease->exec_in_tx(
        c.role, c.claims_text, false,
        "WITH _d AS (DELETE FROM storage.objects WHERE bucket_id = $1 AND name IN "
        "(SELECT json_array_elements_text($2::json)) RETURNING *) "
        "SELECT coalesce(json_agg(json_build_object('name', name, 'bucket_id', bucket_id, 'id', id, 'owner', owner, "
        "'metadata', metadata, 'created_at', created_at, 'updated_at', updated_at)), '[]')::text FROM _d",
        {bucket, names.dump()});
    // The database reports the rows it really deleted, and only their files are removed. Names
    // that are missing or refused are absent from the reply, which is still 200. The coalesce in
    // the query turns "nothing deleted" into "[]", since json_agg over no rows gives null.
    removed = json::parse(r.get(0, 0));
    for (const auto& o : removed) app.storage.remove(object_file(bucket, o["name"].get<std::string>()));
  } catch (const DbError& e) {
    throw from_db(e);
  }
  return Response::json(200, removed);
}

Response sign(App& app, const Request& req, const Caller& c, const Target& t) {
  json b = req.body.empty() ? json::object() : parse_json_body(req.body);
  if (!b.is_object() || !b.contains("expiresIn") || !b["expiresIn"].is_number())
    throw st_error(400, "InvalidRequest", "expiresIn is required");
  double e = b["expiresIn"].get<double>();
  // From one second to ten years of 365 days, that is 315360000 seconds. Written as a negated
  // condition, it would refuse NaN too. It must come before the cast below, which drops fractions
  // (90.7 becomes 90) and is undefined for values that do not fit.
  if (!(e >= 1 && e <= 10.0 * 365 * 24 * 3600)) throw st_error(400, "InvalidRequest", "expiresIn is out of range");
  lookup_meta_as(app, c.role, c.claims_text, t);  // refuses what the caller may not read
  return Response::json(
      200, {{"signedURL", app.signed_object_path(t.bucket, t.name, static_cast<std::int64_t>(e), c.role)}});
}

Response serve_signed(App& app, const Request& req, const Target& t) {
  const std::string* token = req.query_value("token");
  if (!token) throw st_error(400, "InvalidJWT", "Missing token");
  JwtResult v = jwt_verify(*token, app.cfg.jwt_secret, unix_now());
  if (v.status == JwtStatus::expired) throw st_error(400, "InvalidJWT", "jwt expired");
  // A token without exp is refused even when its signature is good, so a link that never expires
  // is not accepted.
  if (v.status != JwtStatus::ok || !v.claims.contains("url") || !v.claims["url"].is_string() ||
      !v.claims.contains("exp"))
    throw st_error(400, "InvalidJWT", "invalid signature");
  // The token is good for exactly one object: its url claim must equal the bucket and name in the
  // request path.
  if (v.claims["url"].get<std::string>() != t.bucket + "/" + t.name)
    throw st_error(400, "InvalidSignature", "The url do not match the signature");
  // Only a JSON true counts; the string "true" does not.
  bool for_staff = v.claims.contains("staff") && v.claims["staff"] == true;
  if (t.bucket == "packages" && !for_staff) {
    // A link handed out before its product was hidden stops serving with the hiding.
    json meta;
    try {
      // Metadata and hidden state come from one query, made each time the link is used. The
      // connection is given back before serve() runs.
      auto lease = app.pool.acquire();
      Result r = lease->exec_in_tx("service_role", R"({"role":"service_role"})", true,
                                   "SELECT metadata::text, vrn.package_object_hidden(name) FROM storage.objects "
                                   "WHERE bucket_id = $1 AND name = $2",
                                   {t.bucket, t.name});
      if (!r.rows() || r.get(0, 1) == "t") throw st_error(404, "not_found", "Object not found");
      meta = json::parse(r.get(0, 0));
    } catch (const DbError& e) {
      throw from_db(e);
    }
    return serve(app, req, t, meta);
  }
  // The signature has already settled access, so the row is looked up as service_role. A deleted
  // object still gives 404, however long its token lasts.
  json meta = lookup_meta_as(app, "service_role", R"({"role":"service_role"})", t);
  return serve(app, req, t, meta);
}

}  // namespace

// Works through at most 64 queue entries, each in a transaction of its own, so a failure leaves
// earlier entries done and the rest queued. A database error ends the run quietly.
void purge_removed_objects(App& app) try {
  for (int i = 0; i < 64; ++i) {
    auto lease = app.pool.acquire();
    Tx tx(*lease, "service_role", R"({"role":"service_role"})");
    // SKIP LOCKED lets several runs work side by side: each takes an entry that no other holds,
    // instead of waiting for it.
    Result q = tx.exec("SELECT id::text, bucket_id, name FROM storage.purge_queue ORDER BY id LIMIT 1 "
                       "FOR UPDATE SKIP LOCKED");
    if (!q.rows()) return;
    std::string id = q.get(0, 0), bucket = q.get(0, 1), name = q.get(0, 2);
    // The same lock as uploads and removals of the name take (see ObjectLocks).
    tx.exec("SELECT pg_advisory_xact_lock(hashtextextended('storage:' || $1 || '/' || $2, 0))", {bucket, name});
    // Checked only once the lock is held: if the name was uploaded again after it was queued, the
    // row exists and its new file must stay. The entry is then dropped without touching the disk,
    // as it is for names that are not valid.
    Result still = tx.exec("SELECT 1 FROM storage.objects WHERE bucket_id = $1 AND name = $2", {bucket, name});
    if (!still.rows() && valid_bucket_id(bucket) && valid_object_name(name))
      app.storage.remove(object_file(bucket, name));
    tx.exec("DELETE FROM storage.purge_queue WHERE id = $1::bigint", {id});
    // The file is removed before the commit on purpose of order: if the commit fails, the entry
    // stays queued and the removal is simply tried again. The other way round, a stop in between
    // would leave a file that nothing points to.
    tx.commit();
  }
} catch (const DbError&) {
  // The next write tries again; the request itself already succeeded.
}

// Decides how large a body may be and where it is spooled, before the body is read. Requests that
// are not uploads keep the small JSON limit; for an upload, a bad caller, name or bucket is
// refused here, before its bytes are taken in.
BodyPlan storage_body_plan(App& app, const Request& req, const std::string& sub) {
  BodyPlan plan;
  plan.limit = static_cast<std::uint64_t>(app.cfg.max_json_body_bytes);
  const std::string& m = req.method;
  if (sub.rfind("object/", 0) != 0 || (m != "POST" && m != "PUT")) return plan;
  if (sub.rfind("object/sign/", 0) == 0) return plan;
  std::string rest = sub.substr(7);
  if (rest.find('/') == std::string::npos) return plan;
  // An upload: who sends it, where to, and how large it may be are known from the head.
  Caller c = app.caller(req, Style::storage);
  Target t = split_target(rest);
  std::uint64_t limit = static_cast<std::uint64_t>(app.cfg.max_body_bytes);
  try {
    auto lease = app.pool.acquire();
    Result b = lease->exec_in_tx(c.role, c.claims_text, true, "SELECT file_size_limit FROM storage.buckets WHERE id = $1",
                                 {t.bucket});
    if (!b.rows()) throw st_error(404, "Bucket not found", "Bucket not found");
    if (!b.is_null(0, 0)) {
      // A multipart body carries its framing besides the file.
      std::uint64_t slack = to_lower_ascii(req.header("content-type")).rfind("multipart/", 0) == 0 ? 64 * 1024 : 0;
      // The smaller of the server's and the bucket's limit wins. A bucket limit of 1000000 allows
      // a multipart body of 1065536 bytes; upload() later checks the file alone against the exact
      // limit. The max with 0 keeps a negative value from turning into a huge unsigned one.
      limit = std::min(limit, static_cast<std::uint64_t>(std::max(0LL, std::stoll(b.get(0, 0)))) + slack);
    }
  } catch (const DbError& e) {
    throw from_db(e);
  }
  plan.limit = limit;
  if (app.storage.gone()) throw storage_gone(app);
  try {
    make_staging(app.storage);
  } catch (const fs::filesystem_error&) {
    // The body's file cannot be made there either, which answers for it.
  }
  plan.spool_at = app.storage.fd();
  plan.spool_dir = kStagingFolder;
  return plan;
}

void recover_storage(App& app) {
  auto lease = app.pool.acquire();
  recover_staging(app.storage, *lease);
}

// "a/b.png" gives "b.png", a name without a slash is returned whole, and "a/" gives an empty
// string.
std::string storage_name_tail(const std::string& name) {
  auto s = name.rfind('/');
  return s == std::string::npos ? name : name.substr(s + 1);
}

Response handle_storage(App& app, const Request& req, const std::string& sub) {
  const std::string& m = req.method;
  // The special prefixes are tested before the general "object/" branch, which would otherwise
  // read "public" or "authenticated" as a bucket name. The numbers given to substr are the lengths
  // of those prefixes.
  bool reading = m == "GET" || m == "HEAD";
  // Signed links are opened by players and downloaders without any header: the token is the credential.
  if (sub.rfind("object/sign/", 0) == 0 && reading) return serve_signed(app, req, split_target(sub.substr(12)));
  if (sub.rfind("object/public/", 0) == 0 && reading) {
    // Public objects need the API key but no signed-in caller.
    app.require_apikey(req);
    Target t = split_target(sub.substr(14));
    {
      // Given back before the object's row is looked up, which takes a connection of its own.
      auto lease = app.pool.acquire();
      Result b = lease->exec_in_tx("anon", R"({"role":"anon"})", true,
                                   "SELECT public FROM storage.buckets WHERE id = $1", {t.bucket});
      // A private bucket is answered like a missing one, so the reply does not reveal that it
      // exists.
      if (!b.rows() || b.get(0, 0) != "t") throw st_error(404, "not_found", "Object not found");
    }
    // The bucket's public flag has settled access, so the row is read as service_role and the
    // rules for anon on single objects do not apply.
    json meta = lookup_meta_as(app, "service_role", R"({"role":"service_role"})", t);
    return serve(app, req, t, meta);
  }
  Caller c = app.caller(req, Style::storage);
  if (sub.rfind("object/sign/", 0) == 0 && m == "POST") return sign(app, req, c, split_target(sub.substr(12)));
  if (sub.rfind("object/authenticated/", 0) == 0 && reading) {
    Target t = split_target(sub.substr(21));
    return serve(app, req, t, lookup_meta_as(app, c.role, c.claims_text, t));
  }
  if (sub.rfind("object/", 0) == 0) {
    std::string rest = sub.substr(7);
    if (rest.find('/') == std::string::npos) {
      // A DELETE on the bare bucket is the bulk form, with the names in the body. The other
      // methods need an object name here.
      if (m == "DELETE") return remove_many(app, req, c, split_target(rest, false).bucket);
      throw st_error(400, "InvalidKey", "Invalid key");
    }
    Target t = split_target(rest);
    if (m == "POST") return upload(app, req, c, t, false);
    if (m == "PUT") return upload(app, req, c, t, true);
    if (m == "DELETE") return remove_one(app, c, t);
    if (reading) return serve(app, req, t, lookup_meta_as(app, c.role, c.claims_text, t));
  }
  throw st_error(404, "not_found", "Route not found");
}

}  // namespace vrn::gw
