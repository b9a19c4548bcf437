"""roavik-hub behind Debian's nginx with deploy/nginx-roavik.conf, a certificate made here by the
openssl command line: the share link through HTTPS sets the cookie with Secure, a direct request
to the hub does not, and the cookie opens the document through the proxy.

usage: nginx_proxy_test.py ROAVIK_HUB REPO"""
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

TOKEN = "proxy-share-token-aaaaaaaaaa"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(300):
        if proc.poll() is not None:
            raise SystemExit(f"{what} ended early with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} did not listen on {port}")


def request(conn, target, headers=None):
    conn.request("GET", target, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def main():
    hub_binary, repo = sys.argv[1], sys.argv[2]
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="roavik-nginx-")
    procs = []
    try:
        run = lambda *a: subprocess.run(a, cwd=work, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test CA")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "site.key", "-out", "site.csr", "-subj", "/CN=roavik.example.org")
        with open(os.path.join(work, "site.ext"), "w") as f:
            f.write("subjectAltName=DNS:roavik.example.org\n")
        run("openssl", "x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "site.ext", "-out", "site.pem")

        for attempt in range(5):
            ingest, http_port = free_port(), free_port()
            hub = subprocess.Popen(
                [hub_binary, "-ingest", f"127.0.0.1:{ingest}", "-http", f"127.0.0.1:{http_port}",
                 "-addresses", "", "-geocoder", ""],
                env={**os.environ, "ROAVIK_VIEW_TOKEN": TOKEN, "ROAVIK_TRUSTED_PROXY": "127.0.0.1"},
                stderr=subprocess.PIPE)
            procs.append(hub)
            try:
                wait_port(http_port, hub, "roavik-hub")
                break
            except SystemExit:
                if attempt == 4:
                    raise

        # The repository's site, moved onto loopback ports and the test's files.
        https_port, plain_port = free_port(), free_port()
        site = open(os.path.join(repo, "deploy/nginx-roavik.conf")).read()
        site = site.replace("listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;")
        site = site.replace("listen 80;", f"listen 127.0.0.1:{plain_port};")
        site = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {work}/site.pem;", site)
        site = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {work}/site.key;", site)
        site = site.replace("http://127.0.0.1:8080", f"http://127.0.0.1:{http_port}")
        with open(os.path.join(work, "site.conf"), "w") as f:
            f.write(site)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            # One process, so that stopping it by its pid stops all of nginx.
            f.write(f"""daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/site.conf;
}}
""")
        os.chmod(work, 0o755)
        proxy = subprocess.Popen([nginx, "-p", work, "-c", f"{work}/nginx.conf"],
                                 stderr=subprocess.DEVNULL)
        procs.append(proxy)
        wait_port(https_port, proxy, "nginx")

        tls = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
        # The certificate names roavik.example.org: connect to loopback, check that name.
        class Conn(http.client.HTTPSConnection):
            def connect(self):
                sock = socket.create_connection(("127.0.0.1", https_port), timeout=10)
                self.sock = tls.wrap_socket(sock, server_hostname="roavik.example.org")

        failures = []
        def check(ok, what):
            if not ok:
                failures.append(what)

        status, headers, _ = request(Conn("roavik.example.org"), f"/?token={TOKEN}")
        check(status == 303, f"share link through nginx: status {status}")
        cookie = headers.get("set-cookie", "")
        check(cookie.endswith("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax; Secure"),
              f"cookie through nginx: {cookie!r}")
        value = cookie.split(";")[0]

        status, _, body = request(Conn("roavik.example.org"), "/api/location", {"Cookie": value})
        check(status == 200 and body == b"null\n", f"document with the cookie: {status} {body!r}")
        status, _, _ = request(Conn("roavik.example.org"), "/api/location")
        check(status == 401, f"document without the cookie: {status}")

        # Straight to the hub over plain HTTP: no Secure.
        status, headers, _ = request(http.client.HTTPConnection("127.0.0.1", http_port, timeout=10),
                                     f"/?token={TOKEN}")
        check(status == 303 and not headers.get("set-cookie", "").endswith("Secure"),
              f"direct share link: {status} {headers.get('set-cookie')!r}")
        # Plain HTTP on nginx only redirects to HTTPS, without passing the token on to the hub.
        status, headers, _ = request(http.client.HTTPConnection("127.0.0.1", plain_port, timeout=10),
                                     "/api/location")
        check(status == 301 and headers.get("location", "").startswith("https://"),
              f"plain nginx: {status}")

        for p in reversed(procs):
            p.kill()
            p.wait()
        log = b"".join(p.stderr.read() for p in procs if p.stderr).decode(errors="replace")
        with open(os.path.join(work, "error.log"), errors="replace") as f:
            log += f.read()
        check(TOKEN not in log, "the token reached a log")
        if failures:
            print("\n".join(failures))
            return 1
        print("ok")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
