#!/usr/bin/env python3
"""SMTP server for the tests, on 127.0.0.1 with a free port.

Prints "READY <port>" once it listens. Every accepted message goes to the folder as msgNNN.eml (the bytes as
received) and msgNNN.json (envelope, login, and the message as Python's e-mail parser reads it). The file
events.log gets one line per connection ("connect"), STARTTLS ("starttls"), login ("auth <user>") and QUIT ("quit").

Modes:
  starttls  STARTTLS required, AUTH PLAIN/LOGIN offered only after it (the normal case)
  plain     no STARTTLS at all, AUTH offered over the plain connection
  implicit  TLS from the first byte (like port 465)
  noauth    STARTTLS, but no AUTH offered
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_message(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    defects = [str(d) for d in msg.defects]
    for part in msg.walk():
        defects += [str(d) for d in part.defects]
        if part.is_multipart():
            continue
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "header_names": list(part.keys()),
            "text": part.get_content(),
        })
    return {
        "header_names": list(msg.keys()),
        "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
        "from": str(msg["From"]) if msg["From"] is not None else None,
        "to": str(msg["To"]) if msg["To"] is not None else None,
        "content_type": msg.get_content_type(),
        "is_multipart": msg.is_multipart(),
        "parts": parts,
        "defects": defects,
    }


class Handler:
    def __init__(self, folder, hide_auth):
        self.folder = folder
        self.hide_auth = hide_auth
        self.count = 0

    def event(self, text):
        with open(os.path.join(self.folder, "events.log"), "a", encoding="utf-8") as f:
            f.write(text + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.hide_auth:
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        return responses

    async def handle_QUIT(self, server, session, envelope):
        self.event("quit")
        return "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "msg%03d" % self.count)
        raw = envelope.original_content if envelope.original_content is not None else envelope.content
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        login = session.auth_data.login.decode("utf-8", "replace") if session.authenticated else None
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login,
            "tls": session.ssl is not None,
            "parsed": parse_message(raw),
        }
        # Written under a temporary name and renamed, so a reader never sees half a file.
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f, ensure_ascii=False)
        os.replace(base + ".json.tmp", base + ".json")
        return "250 OK"


def make_server_class(handler):
    class Server(SMTP):
        def connection_made(self, transport):
            handler.event("starttls" if self._original_transport is not None else "connect")
            super().connection_made(transport)

    return Server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--mode", choices=["starttls", "plain", "implicit", "noauth"], default="starttls")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--echo-refusal", action="store_true",
                   help="a refused login is answered with the password it was given, as a careless server might")
    a = p.parse_args()

    os.makedirs(a.dir, exist_ok=True)
    handler = Handler(a.dir, hide_auth=(a.mode == "noauth"))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        if ok:
            handler.event("auth " + a.user)
        if not ok and a.echo_refusal and isinstance(auth_data, LoginPassword):
            given = auth_data.password.decode("utf-8", "replace")
            return AuthResult(success=False, handled=False, message="535 5.7.8 wrong password " + given)
        # handled=False: aiosmtpd itself answers 535 on failure.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    ctx = None
    if a.mode != "plain":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)

    kwargs = {"hostname": "mail.test", "authenticator": authenticator}
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True, auth_required=True, auth_require_tls=True)
    elif a.mode == "noauth":
        kwargs.update(tls_context=ctx, require_starttls=True)
    else:  # plain, implicit: AUTH is offered on the connection as it is
        kwargs.update(auth_required=True, auth_require_tls=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server_class = make_server_class(handler)
    server = loop.run_until_complete(loop.create_server(
        lambda: server_class(handler, loop=loop, **kwargs), host="127.0.0.1", port=0,
        ssl=ctx if a.mode == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print("READY %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
