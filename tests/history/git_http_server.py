#!/usr/bin/env python3
"""A git server over plain http for the push tests: git http-backend behind
basic authentication with one USER:PASSWORD, on 127.0.0.1.

git_http_server.py ROOT PORT USER:PASSWORD LOG

Every request's Authorization header (or its absence) is logged, one line
each, so that a test sees what the client sent."""
import base64
import http.server
import os
import subprocess
import sys

root, port, credentials, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
expected = "Basic " + base64.b64encode(credentials.encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def serve(self):
        auth = self.headers.get("Authorization", "")
        with open(log, "a", encoding="utf-8") as out:
            out.write(f"{self.command} {auth or '-'}\n")
        data = self.body()
        if auth != expected:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1",
                   REQUEST_METHOD=self.command, PATH_INFO=path, QUERY_STRING=query,
                   CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(data)), REMOTE_USER=credentials.split(":")[0],
                   REMOTE_ADDR="127.0.0.1")
        out = subprocess.run(["/usr/lib/git-core/git-http-backend"], input=data, env=env,
                             capture_output=True, check=False).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.split(b"\r\n"):
            name, _, value = line.decode().partition(": ")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)

    do_GET = serve
    do_POST = serve


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
