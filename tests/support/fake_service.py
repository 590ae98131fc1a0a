#!/usr/bin/env python3
"""The fake Corvenly service for tests and the demo, on 127.0.0.1 only.

    fake_service.py [--port N] [--seed N] [--token T] [--log FILE]

Listens on 127.0.0.1:N (default 8088; 0 picks a free port), prints the port
on the first line of standard output and serves until it is terminated.
--seed N starts with N sample items; --token T accepts T as a bearer token
besides the ones the sign-in hands out; --log FILE appends every request as
one JSON line (the same record that /__fake/requests answers).

State lives in memory: one person, their Library items with a changes feed,
sign-in codes, tokens, media and socket tickets. The routes are the table
ROUTES below; paths under /__fake/ are the tests' control paths (CONTROL).
Answers carry CORS headers for the application's own origins (APP_ORIGINS),
preflights included.
"""
import argparse
import base64
import email.parser
import email.policy
import hashlib
import http.server
import json
import re
import secrets
import struct
import sys
import threading
import time
import urllib.parse
import zlib

# The origins the desktop page is served from: the shell's app scheme, and
# the asset scheme in both of its forms.
APP_ORIGINS = {
    "corvenly-app://localhost",
    "corvenly-asset://localhost",
    "http://corvenly-asset.localhost",
}
# Response headers the page reads.
EXPOSED_HEADERS = "X-Auth-Token, X-Auth-Max-Age, X-Desktop-Upgrade-Required, ETag"
CLIENT_ID = "fakeDesktopClient0123456789abcde"  # 32 letters and digits
PERSON = {
    "sub": "fake-user-1",
    "email": "reader@example.com",
    "name": "Sample Reader",
    "picture": None,
}
TOKEN_LIFETIME = 30 * 24 * 3600
TICKET_LIFETIME = 3600

TOPICS = [
    "Attention and the reading mind", "Notes on slow reading", "How libraries keep time",
    "The craft of marginalia", "Field notes on memory", "Why summaries mislead",
    "A short history of the index card", "Reading in the age of feeds",
]


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def png(width, height, rgb):
    """A plain PNG of one colour, made here so the fake needs no files."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def multipart_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        entry = {"name": part.get_param("name", header="content-disposition")}
        filename = part.get_filename()
        if filename is not None:
            entry["filename"] = filename
            entry["size"] = len(payload)
            entry["sha256"] = hashlib.sha256(payload).hexdigest()
        else:
            entry["text"] = payload.decode("utf-8", "replace")
        parts.append(entry)
    return parts


class Answer:
    def __init__(self, status, document=None, headers=None, body=None, content_type="application/json"):
        self.status = status
        self.headers = dict(headers or {})
        if body is None and document is not None:
            body = json.dumps(document).encode()
        self.body = body or b""
        if self.body or status not in (204, 304):
            self.headers.setdefault("Content-Type", content_type)


def error(status, detail):
    return Answer(status, {"detail": detail})


class Service:
    """Everything the fake knows; every call runs under one lock."""

    def __init__(self, static_token=None):
        self.static_token = static_token
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.items = {}           # id -> saved item, in insertion order
        self.events = []          # changes feed: {seq, event_type, item_id, timestamp}
        self.next_seq = 1
        self.oldest_retained_seq = 1
        self.tokens = {}          # token -> expiry (seconds)
        if self.static_token:
            self.tokens[self.static_token] = time.time() + TOKEN_LIFETIME
        self.codes = {}           # sign-in code -> attempt
        self.media_tickets = {}   # ticket -> (path, expiry)
        self.socket_tickets = set()
        self.requests = []
        self.upload_count = 0
        self.saved_count = 0
        self.modes = {
            "upgrade_required": False,   # 426 for every request but the release check
            "release": None,             # the release manifest; None answers 204
            "release_upgrade_required": False,
            "refresh_token": False,      # the next signed-in answer carries a new token
            "fail": {},                  # path -> status, answered in place of the route
            "ticket_lifetime": TICKET_LIFETIME,
        }

    # ---- items and the feed

    def record_event(self, event_type, item_id):
        self.events.append({"seq": self.next_seq, "event_type": event_type, "item_id": item_id,
                            "timestamp": now_iso()})
        self.next_seq += 1

    def put_item(self, item):
        item["updated_at"] = now_iso()
        item["fingerprint"] = hashlib.sha256(json.dumps(
            [item.get(k) for k in ("title", "content", "custody_state", "is_read", "is_starred", "updated_at",
                                   "notes", "summary")]).encode()).hexdigest()[:16]
        self.items.pop(item["id"], None)
        self.items[item["id"]] = item
        self.record_event("item.updated", item["id"])
        return item

    def new_item(self, item_id, title, url, content, kept=True):
        stamp = now_iso()
        return self.put_item({
            "id": item_id, "user_id": PERSON["sub"], "url": url, "guid": item_id, "title": title,
            "author": "Fake Service", "excerpt": content[:140], "content": content, "summary": None,
            "source_type": "article", "custody_state": "kept" if kept else "saved",
            "processing_depth": "annotated", "space_id": None, "notes": None, "visual_map": None,
            "visual_map_status": "ready", "marks": [], "marks_status": "ready", "audio_status": "none",
            "is_read": False, "is_starred": False, "read_progress_pct": None,
            "extraction_status": "extracted", "comprehension_form": "article",
            "saved_at": stamp, "created_at": stamp,
        })

    def seed(self, count, kept=True):
        ids = []
        start = len(self.items) + 1
        for n in range(start, start + count):
            topic = TOPICS[n % len(TOPICS)]
            content = (f"{topic}.\n\nSample item {n} of the fake service. "
                       "It stands for an article saved to the Library, with a few sentences "
                       "of text so that search and the Markdown copy have something to work on.")
            item = self.new_item(f"item-{n:05d}", f"{topic} ({n})", f"https://example.com/articles/{n}",
                                 content, kept)
            ids.append(item["id"])
        return ids

    def inventory(self):
        items = [{"id": i["id"], "fingerprint": i["fingerprint"], "custody_state": i["custody_state"],
                  "updated_at": i["updated_at"]} for i in self.items.values()]
        etag = '"' + hashlib.sha256(json.dumps(items).encode()).hexdigest()[:20] + '"'
        return items, etag

    # ---- tokens

    def token_of(self, request):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        token = header[len("Bearer "):]
        expiry = self.tokens.get(token)
        return token if expiry and expiry > time.time() else None

    def issue_token(self, lifetime=TOKEN_LIFETIME):
        token = "tok-" + secrets.token_urlsafe(18)
        self.tokens[token] = time.time() + lifetime
        return token


# ---- the service's routes ------------------------------------------------

def desktop_config(svc, req):
    return Answer(200, {"auth0_domain": req.host, "client_id": CLIENT_ID,
                        "redirect_uri": "corvenly://auth-callback"})


def authorize(svc, req):
    """The identity provider's page: signs the person in at once and sends
    the browser back to the redirect URI with a code."""
    q = req.query
    for name in ("client_id", "redirect_uri", "state", "code_challenge"):
        if not q.get(name):
            return error(400, f"{name} is required")
    if q.get("code_challenge_method") != "S256":
        return error(400, "code_challenge_method must be S256")
    code = "code-" + secrets.token_urlsafe(12)
    svc.codes[code] = {"challenge": q["code_challenge"], "redirect_uri": q["redirect_uri"],
                       "client_id": q["client_id"]}
    target = q["redirect_uri"] + ("&" if "?" in q["redirect_uri"] else "?") + urllib.parse.urlencode(
        {"code": code, "state": q["state"]})
    return Answer(302, headers={"Location": target}, body=b"")


def signed_in(svc, req):
    """The service's page the provider returns to: it hands the code and
    state on to the application through its scheme."""
    return Answer(302, headers={"Location": "corvenly://auth-callback?" + urllib.parse.urlencode(req.query)},
                  body=b"")


def code_exchange(svc, req):
    body = req.json or {}
    attempt = svc.codes.pop(body.get("code") or "", None)
    if attempt is None:
        return error(400, "Invalid or expired authorization code")
    verifier = body.get("code_verifier") or ""
    if b64url(hashlib.sha256(verifier.encode()).digest()) != attempt["challenge"]:
        return error(400, "The code verifier does not match the challenge")
    if body.get("redirect_uri") != attempt["redirect_uri"]:
        return error(400, "The redirect URI does not match the authorization request")
    token = svc.issue_token()
    return Answer(200, {"token": token, "expires_in": TOKEN_LIFETIME, "user": dict(PERSON)})


def logout(svc, req):
    token = svc.token_of(req)
    if token and token != svc.static_token:
        svc.tokens.pop(token, None)
    return Answer(200, {"ok": True})


def user(svc, req):
    return Answer(200, {"authenticated": True, "id": PERSON["sub"], "sub": PERSON["sub"],
                        "username": PERSON["email"], "email": PERSON["email"], "name": PERSON["name"],
                        "picture": PERSON["picture"], "is_activated": True, "email_verified": True})


def media_ticket(svc, req):
    paths = (req.json or {}).get("paths")
    if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
        return error(422, "paths must be a list of texts")
    if len(paths) > 100:
        return error(400, "at most 100 paths")
    lifetime = svc.modes["ticket_lifetime"]
    tickets = {}
    for path in paths:
        if path.startswith("/api/"):
            ticket = "mt-" + secrets.token_urlsafe(12)
            svc.media_tickets[ticket] = (path, time.time() + lifetime)
            tickets[path] = ticket
    return Answer(200, {"tickets": tickets, "expires_in": lifetime})


def media_file(svc, req):
    """Media the webview loads itself: a ticket for exactly this path, or
    the bearer token."""
    ticket = req.query.get("media_ticket")
    held = svc.media_tickets.get(ticket) if ticket else None
    if held is not None:
        path, expiry = held
        if path != req.path or expiry <= time.time():
            return error(403, "media ticket not valid for this path")
    elif svc.token_of(req) is None:
        return error(401, "Not authenticated")
    name = req.params["name"]
    if name.endswith(".png"):
        return Answer(200, body=png(48, 32, (0x6B, 0x34, 0x59)), content_type="image/png")
    if name.endswith(".pdf"):
        return Answer(200, body=b"%PDF-1.4\n% fake media\n", content_type="application/pdf")
    return Answer(200, body=f"media {name}\n".encode(), content_type="text/plain")


def releases(svc, req):
    manifest = svc.modes["release"]
    if manifest is None:
        return Answer(204)
    headers = {"X-Desktop-Upgrade-Required": "1"} if svc.modes["release_upgrade_required"] else {}
    return Answer(200, manifest, headers=headers)


def socket_ticket(svc, req):
    ticket = "ws-" + secrets.token_urlsafe(12)
    svc.socket_tickets.add(ticket)
    return Answer(200, {"ticket": ticket})


def changes(svc, req):
    limit = req.query.get("limit", "200")
    if not limit.isdigit() or not 1 <= int(limit) <= 1000:
        return error(400, "limit must be 1 to 1000")
    after = 0
    cursor = req.query.get("cursor")
    if cursor is not None:
        match = re.fullmatch(r"cur-(\d+)", cursor)
        if not match:
            return error(400, "invalid cursor")
        after = int(match.group(1))
    oldest = svc.oldest_retained_seq
    if cursor is not None and after + 1 < oldest:
        return Answer(200, {"events": [], "cursor": None, "cursor_expired": True, "oldest_retained_seq": oldest})
    page = [e for e in svc.events if e["seq"] > after and e["seq"] >= oldest][:int(limit)]
    last = page[-1]["seq"] if page else max(after, svc.next_seq - 1)
    return Answer(200, {"events": page, "cursor": f"cur-{last}", "cursor_expired": False,
                        "oldest_retained_seq": oldest})


def batch_hydrate(svc, req):
    ids = (req.json or {}).get("item_ids")
    if not isinstance(ids, list):
        return error(422, "item_ids must be a list")
    if len(ids) > 100:
        return error(400, "at most 100 ids")
    return Answer(200, {"items": [svc.items[i] for i in ids if i in svc.items],
                        "missing_ids": [i for i in ids if i not in svc.items]})


def inventory(svc, req):
    items, etag = svc.inventory()
    if req.headers.get("If-None-Match") == etag:
        return Answer(304, headers={"ETag": etag})
    return Answer(200, {"items": items, "etag": etag}, headers={"ETag": etag})


def portable(svc, req):
    ids = (req.json or {}).get("item_ids")
    if not isinstance(ids, list):
        return error(422, "item_ids must be a list")
    if len(ids) > 25:
        return error(400, "at most 25 ids")
    documents, skipped = [], []
    for item_id in ids:
        item = svc.items.get(item_id)
        if item is None:
            skipped.append({"item_id": item_id, "reason": "not_found"})
        elif item["custody_state"] != "kept":
            skipped.append({"item_id": item_id, "reason": "not_kept"})
        else:
            documents.append({"item_id": item_id, "kind": item["source_type"], "title": item["title"],
                              "space_id": item["space_id"], "space_name": None,
                              "markdown": f"# {item['title']}\n\n{item['content']}\n",
                              "fingerprint": item["fingerprint"]})
    return Answer(200, {"documents": documents, "skipped": skipped})


def list_items(svc, req):
    q = req.query
    items = sorted(svc.items.values(), key=lambda i: (i["saved_at"], i["id"]), reverse=True)
    if q.get("custody"):
        items = [i for i in items if i["custody_state"] == q["custody"]]
    if q.get("search"):
        needle = q["search"].lower()
        items = [i for i in items if needle in i["title"].lower() or needle in i["content"].lower()]
    offset = int(q.get("offset", "0") or 0)
    limit = int(q.get("limit", "50") or 50)
    page = items[offset:offset + limit]
    return Answer(200, {"items": page, "total": len(items), "has_more": offset + len(page) < len(items)})


def get_item(svc, req):
    item = svc.items.get(req.params["id"])
    return Answer(200, item) if item else error(404, "Not Found")


def save_item(svc, req):
    """Quick capture's save: a URL, and an optional title."""
    body = req.json or {}
    url = body.get("url")
    if not isinstance(url, str) or not re.match(r"https?://", url):
        return error(422, "url must be an http or https address")
    svc.saved_count += 1
    title = body.get("title") or urllib.parse.urlsplit(url).netloc or url
    item = svc.new_item(f"saved-{svc.saved_count}", title, url, f"Saved from {url}.")
    return Answer(201, item)


def upload(route):
    """The watched folder's uploads: a multipart form with "file" (and
    "title" on the share route). A file name holding "quota" answers 402,
    one holding "notebook-off" 404 on the notebook route."""
    def handle(svc, req):
        filename = next((p.get("filename", "") for p in req.parts if p["name"] == "file"), "")
        if "quota" in filename:
            return error(402, "storage_quota_exceeded")
        svc.upload_count += 1
        if route == "notebook":
            if "notebook-off" in filename:
                return error(404, "Not Found")
            item_id = "nb-%d" % svc.upload_count
            svc.new_item(item_id, filename, "", f"Notebook imported from {filename}.")
            return Answer(201, {"item_id": item_id})
        title = next((p.get("text", "") for p in req.parts if p["name"] == "title"), filename)
        item_id = "sh-%d" % svc.upload_count
        svc.new_item(item_id, title, "", f"File {filename} added to the Library.")
        return Answer(201, {"id": item_id})
    return handle


# (method, path pattern, handler, needs a signed-in token)
ROUTES = [
    ("GET", r"/api/auth/desktop-config", desktop_config, False),
    ("POST", r"/api/auth/desktop-code-exchange", code_exchange, False),
    ("GET", r"/authorize", authorize, False),
    ("GET", r"/desktop/signed-in", signed_in, False),
    ("POST", r"/api/session/logout", logout, False),
    ("GET", r"/api/user", user, True),
    ("POST", r"/api/media/ticket", media_ticket, True),
    ("GET", r"/api/media/(?P<name>[^/]+)", media_file, False),
    ("GET", r"/api/v2/desktop/releases/latest\.json", releases, False),
    ("POST", r"/api/ws/ticket", socket_ticket, True),
    ("GET", r"/api/v2/changes", changes, True),
    ("POST", r"/api/v2/changes/batch-hydrate", batch_hydrate, True),
    ("GET", r"/api/v2/changes/inventory", inventory, True),
    ("POST", r"/api/v2/changes/portable", portable, True),
    ("GET", r"/api/v2/saved/items", list_items, True),
    ("POST", r"/api/v2/saved/items", save_item, True),
    ("POST", r"/api/v2/saved/items/file", upload("share"), True),
    ("GET", r"/api/v2/saved/items/(?P<id>[^/]+)", get_item, True),
    ("POST", r"/api/v2/notebooks/import", upload("notebook"), True),
]


# ---- the tests' control paths ---------------------------------------------

def control_reset(svc, req):
    svc.reset()
    return Answer(200, {"ok": True})


def control_seed(svc, req):
    body = req.json or {}
    return Answer(200, {"ids": svc.seed(int(body.get("count", 1)), bool(body.get("kept", True)))})


def control_change(svc, req):
    """{"update": [ids]} edits those items, {"delete": [ids]} removes them,
    {"expire_cursors": true} drops the feed's history."""
    body = req.json or {}
    for item_id in body.get("update", []):
        if item_id in svc.items:
            item = dict(svc.items[item_id])
            item["content"] += "\n\nEdited."
            svc.put_item(item)
    for item_id in body.get("delete", []):
        if svc.items.pop(item_id, None) is not None:
            svc.record_event("item.deleted", item_id)
    if body.get("expire_cursors"):
        svc.oldest_retained_seq = svc.next_seq
    return Answer(200, {"ok": True})


def control_mode(svc, req):
    body = req.json or {}
    unknown = [k for k in body if k not in svc.modes]
    if unknown:
        return error(400, "unknown modes: " + ", ".join(unknown))
    svc.modes.update(body)
    return Answer(200, svc.modes)


def control_requests(svc, req):
    since = int(req.query.get("since", "0") or 0)
    return Answer(200, {"requests": [r for r in svc.requests if r["n"] > since]})


def control_state(svc, req):
    return Answer(200, {"items": len(svc.items), "events": len(svc.events), "tokens": len(svc.tokens),
                        "media_tickets": len(svc.media_tickets), "socket_tickets": len(svc.socket_tickets),
                        "modes": svc.modes, "port": req.server_port})


CONTROL = [
    ("POST", r"/__fake/reset", control_reset),
    ("POST", r"/__fake/seed", control_seed),
    ("POST", r"/__fake/change", control_change),
    ("POST", r"/__fake/mode", control_mode),
    ("GET", r"/__fake/requests", control_requests),
    ("GET", r"/__fake/state", control_state),
]

COMPILED = [(m, re.compile(p), h, auth) for m, p, h, auth in ROUTES]
COMPILED_CONTROL = [(m, re.compile(p), h) for m, p, h in CONTROL]


class Request:
    def __init__(self, handler, body):
        split = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.path = split.path
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        self.headers = handler.headers
        self.host = handler.headers.get("Host") or "127.0.0.1:%d" % handler.server.server_port
        self.server_port = handler.server.server_port
        self.params = {}
        self.body = body
        self.parts = []
        self.json = None
        content_type = handler.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            self.parts = multipart_parts(content_type, body)
        elif body:
            try:
                self.json = json.loads(body)
            except ValueError:
                self.json = None


def route(svc, req):
    """The answer of the service proper, modes applied."""
    if svc.modes["upgrade_required"] and not req.path.startswith("/api/v2/desktop/releases"):
        return Answer(426, {"error": "desktop_upgrade_required"}, headers={"X-Desktop-Upgrade-Required": "1"})
    if req.path in svc.modes["fail"]:
        return error(int(svc.modes["fail"][req.path]), "failing on purpose")
    known_path = False
    for method, pattern, handler, needs_token in COMPILED:
        match = pattern.fullmatch(req.path)
        if not match:
            continue
        known_path = True
        if method != req.method:
            continue
        if needs_token and svc.token_of(req) is None:
            return error(401, "Not authenticated")
        req.params = match.groupdict()
        answer = handler(svc, req)
        if needs_token and svc.modes["refresh_token"] and answer.status < 400:
            svc.modes["refresh_token"] = False
            answer.headers["X-Auth-Token"] = svc.issue_token()
            answer.headers["X-Auth-Max-Age"] = str(TOKEN_LIFETIME)
        return answer
    return error(405 if known_path else 404, "Method Not Allowed" if known_path else "Not Found")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None  # set in main

    def log_message(self, *args):
        pass

    def cors_headers(self):
        origin = self.headers.get("Origin")
        if origin not in APP_ORIGINS:
            return {}
        return {"Access-Control-Allow-Origin": origin, "Access-Control-Allow-Credentials": "true",
                "Access-Control-Expose-Headers": EXPOSED_HEADERS, "Vary": "Origin"}

    def send(self, answer):
        self.send_response(answer.status)
        headers = dict(self.cors_headers())
        headers.update(answer.headers)
        for name, value in headers.items():
            self.send_header(name, value)
        if answer.status not in (204, 304):
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if answer.status not in (204, 304):
            self.wfile.write(answer.body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        svc = self.service
        with svc.lock:
            req = Request(self, body)
            if req.path.startswith("/__fake/"):
                for method, pattern, handler in COMPILED_CONTROL:
                    if method == req.method and pattern.fullmatch(req.path):
                        return self.send(handler(svc, req))
                return self.send(error(404, "no such control path"))
            if req.method == "OPTIONS":
                answer = self.preflight()
            else:
                answer = route(svc, req)
            self.log_request_record(svc, req, answer)
        self.send(answer)

    def preflight(self):
        if self.headers.get("Origin") not in APP_ORIGINS:
            return Answer(403, body=b"", content_type="text/plain")
        return Answer(204, headers={
            "Access-Control-Allow-Methods": "GET, HEAD, POST, PUT, PATCH, DELETE",
            "Access-Control-Allow-Headers": self.headers.get("Access-Control-Request-Headers", ""),
            "Access-Control-Max-Age": "600",
        })

    def log_request_record(self, svc, req, answer):
        record = {
            "n": len(svc.requests) + 1,
            "method": req.method,
            "path": req.path,
            "query": req.query,
            "status": answer.status,
            "origin": req.headers.get("Origin"),
            "authorization": req.headers.get("Authorization"),
            "headers": {k.lower(): v for k, v in req.headers.items()
                        if k.lower() not in ("authorization", "host", "content-length")},
        }
        if req.parts:
            record["parts"] = req.parts
        elif req.json is not None:
            record["json"] = req.json
        svc.requests.append(record)
        if svc.log_path:
            with open(svc.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8088)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--token")
    parser.add_argument("--log")
    args = parser.parse_args()
    service = Service(args.token)
    service.log_path = args.log
    service.seed(args.seed)
    Handler.service = service
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
