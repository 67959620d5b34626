#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the online client's tests.

usage: reply_server.py FOLDER [--tls CERT KEY]

Reads FOLDER/replies.json, a list of replies served in order (the last one repeats):
  {"status": 200, "body": "text"}            a body given as text
  {"status": 200, "fill": "x", "size": N}    N bytes of one repeated character
  {"status": 200, "hex": "6f6bff"}           bytes given in hexadecimal
Add "missing": N to announce N bytes more than are sent, then close the connection, or
"no_length": true to announce no length and close the connection after the body; "rate": B to
send the body at B bytes a second; "headers": [[name, value], ...] for more headers.
Add "read_rate": B to read the request's body at B bytes a second, keeping only its length.
Add "discard": true to read the request's body in small pieces and keep only its length, or
"stall": S to read nothing of the body, wait S seconds and close the connection unanswered, or
"delay": S to read and record the request as usual and answer it S seconds later, or
"wait_for": PATH to answer it once the file PATH exists (ten minutes at most).
Each request N (from 1) is recorded as FOLDER/request-N.json (method, path, headers and, for a
multipart form, its fields parsed with the standard email parser) and its raw body as
FOLDER/request-N.body; a form's file field is saved as FOLDER/request-N.file. The listening port
is written to FOLDER/port once the server accepts connections. Stops when killed, or after ten
minutes.
"""
import email.parser
import email.policy
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

folder = sys.argv[1]
with open(os.path.join(folder, "replies.json"), encoding="utf-8") as f:
    replies = json.load(f)
count = 0


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    fields = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True)
        field = {
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type() if part.get("content-type") else None,
            "size": len(payload),
        }
        if field["filename"] is None:
            field["value"] = payload.decode("utf-8", "replace")
        else:
            with open(os.path.join(folder, f"request-{count}.file"), "wb") as out:
                out.write(payload)
        fields.append(field)
    return {"defects": len(message.defects), "fields": fields}


def write_record(record):
    path = os.path.join(folder, f"request-{count}.json")
    with open(path + ".part", "w", encoding="utf-8") as out:
        json.dump(record, out)
    os.replace(path + ".part", path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        global count
        count += 1
        reply = replies[min(count, len(replies)) - 1]
        length = int(self.headers.get("Content-Length", "0"))
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        if "stall" in reply:
            write_record(record)
            time.sleep(reply["stall"])
            self.close_connection = True
            return
        if "read_rate" in reply:
            left = length
            while left > 0:
                piece = self.rfile.read(min(left, max(1, reply["read_rate"] // 10)))
                if not piece:
                    break
                left -= len(piece)
                time.sleep(0.1)
            record["length"] = length - left
        elif reply.get("discard"):
            left = length
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece:
                    break
                left -= len(piece)
            record["length"] = length - left
        else:
            body = self.rfile.read(length) if length else b""
            with open(os.path.join(folder, f"request-{count}.body"), "wb") as out:
                out.write(body)
            content_type = self.headers.get("Content-Type", "")
            if content_type.startswith("multipart/form-data"):
                record["form"] = parse_form(content_type, body)
        write_record(record)
        if "delay" in reply:
            time.sleep(reply["delay"])
        if "wait_for" in reply:
            until = time.monotonic() + 600
            while not os.path.exists(reply["wait_for"]) and time.monotonic() < until:
                time.sleep(0.05)
        if "fill" in reply:
            data = reply["fill"].encode() * reply["size"]
        elif "hex" in reply:
            data = bytes.fromhex(reply["hex"])
        else:
            data = reply.get("body", "").encode("utf-8", "surrogateescape")
        self.send_response(reply.get("status", 200))
        if reply.get("content_type", "application/json") is not None:
            self.send_header("Content-Type", reply.get("content_type", "application/json"))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if not reply.get("no_length"):
            self.send_header("Content-Length", str(len(data) + reply.get("missing", 0)))
        self.end_headers()
        if "rate" in reply:
            step = max(1, reply["rate"] // 10)
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.wfile.write(data)
        if reply.get("missing") or reply.get("no_length"):
            self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any


class Server(http.server.HTTPServer):
    def server_bind(self):
        # Without the host-name lookup of the base class, which can take seconds.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(600, lambda: os._exit(0)).start()
port_file = os.path.join(folder, "port")
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".part", port_file)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
