#!/usr/bin/env python3
"""HTTPS stand-in for the story's web services in tests.

Binds 127.0.0.1 on a port the system picks, prints that port on standard output, logs every
request (method, path, headers, body) as one JSON line and plays the answers of a script file
that it reads anew for every request, so a test can change it between calls.

Script: {"routes": {"POST /v1/chat/completions": [answer, ...], ...}}; the answers of a route are
played in turn and the last one repeats. An answer holds "status" (200), "headers" ({}), and one
of "json" (a value sent as JSON), "body" (text), "file" (a file's bytes), or "size" with an optional "prefix" (that many
bytes: the prefix, then zeros); "hang" waits that many seconds before answering; "drip" sends the
body one byte at a time, that many seconds apart.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--script", required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()

lock = threading.Lock()
played = {}


def load_script():
    try:
        with open(args.script, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"routes": {}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        route = f"{self.command} {path}"
        with lock:
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "method": self.command,
                    "path": path,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
                log.flush()
            answers = load_script().get("routes", {}).get(route)
            if answers:
                n = played.get(route, 0)
                played[route] = n + 1
                answer = answers[min(n, len(answers) - 1)]
            else:
                answer = {"status": 404, "json": {"error": {"message": "no route " + route}}}
        if answer.get("hang"):
            time.sleep(float(answer["hang"]))
        status = int(answer.get("status", 200))
        headers = dict(answer.get("headers", {}))
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        elif "file" in answer:
            with open(answer["file"], "rb") as f:
                payload = f.read()
        elif "size" in answer:
            payload = None
        else:
            payload = str(answer.get("body", "")).encode("utf-8")
        size = int(answer["size"]) if payload is None else len(payload)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if payload is not None and answer.get("drip"):
                for i in range(len(payload)):
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
                    time.sleep(float(answer["drip"]))
            elif payload is not None:
                self.wfile.write(payload)
            else:
                prefix = str(answer.get("prefix", "")).encode("latin-1")
                self.wfile.write(prefix)
                left = size - len(prefix)
                block = b"\0" * (1 << 20)
                while left > 0:
                    n = min(left, len(block))
                    self.wfile.write(block[:n])
                    left -= n
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
