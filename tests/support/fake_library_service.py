#!/usr/bin/env python3
"""A stand-in for the Library's upload endpoints, on 127.0.0.1 only.

Prints the port it listens on, then serves until it is terminated. Every
request is appended to the log file as one JSON line: method, path, the
Authorization header and the multipart parts (name, file name, size and
SHA-256 of file parts, text of other parts).

Answers: the notebook import route gives 201 {"item_id": "nb-<n>"}, the
share route 201 {"id": "sh-<n>"}; a file name containing "notebook-off"
gets 404 on the notebook route; one containing "quota" gets 402 with
{"detail": "storage_quota_exceeded"}; a wrong token gets 401.
"""
import email.parser
import email.policy
import hashlib
import http.server
import json
import sys

LOG_PATH = sys.argv[1]
TOKEN = sys.argv[2]
counter = 0


def parts_of(content_type, body):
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


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, document):
        data = json.dumps(document).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global counter
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parts = parts_of(self.headers.get("Content-Type", ""), body)
        with open(LOG_PATH, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "parts": parts,
            }) + "\n")
        filename = next((p.get("filename", "") for p in parts if p["name"] == "file"), "")
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.answer(401, {"detail": "not signed in"})
        if "quota" in filename:
            return self.answer(402, {"detail": "storage_quota_exceeded"})
        counter += 1
        if self.path == "/api/v2/notebooks/import":
            if "notebook-off" in filename:
                return self.answer(404, {"detail": "Not Found"})
            return self.answer(201, {"item_id": "nb-%d" % counter})
        if self.path == "/api/v2/saved/items/file":
            return self.answer(201, {"id": "sh-%d" % counter})
        return self.answer(404, {"detail": "Not Found"})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
