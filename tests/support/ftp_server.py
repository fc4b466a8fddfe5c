#!/usr/bin/python3
"""An FTP (or explicit FTPS) server on 127.0.0.1 for the provider tests.

Writes the port it listens on into --port-file once it accepts connections;
logs to stderr, which the tests send to a file.
"""

import argparse
import logging
import os
import sys
import time


class CutProducer:
    """Hands out its bytes, then drops the client's connections without a
    reply, as a server that goes away half way through a transfer does."""

    def __init__(self, handler, data):
        self.handler = handler
        self.data = data

    def more(self):
        if self.data:
            data, self.data = self.data, b""
            return data
        self.handler.close()
        return b""


class StallProducer:
    """Hands out its bytes, then says nothing while the hold file exists (at
    most a minute), as a server that stops sending half way through does; the
    whole server waits with it. Then the client's connections are dropped."""

    def __init__(self, handler, data, hold_file):
        self.handler = handler
        self.data = data
        self.hold_file = hold_file

    def more(self):
        if self.data:
            data, self.data = self.data, b""
            return data
        deadline = time.monotonic() + 60
        while os.path.exists(self.hold_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.handler.close()
        return b""


def stalling_handler(base, stall_file):
    # The file names one server path ("/t/big.bin"): the next download of that
    # file sends half of its bytes and then stalls until the test lets go
    # (removes stall_file + ".hold"). Each stall is made once.
    class StallingHandler(base):
        def ftp_RETR(self, file):
            try:
                with open(stall_file, encoding="utf-8") as stream:
                    wanted = stream.read().strip()
            except OSError:
                wanted = None
            if wanted is not None and self.fs.fs2ftp(file) == wanted:
                os.rename(stall_file, stall_file + ".hold")
                with open(file, "rb") as stream:
                    data = stream.read()
                self.push_dtp_data(
                    StallProducer(self, data[:len(data) // 2], stall_file + ".hold"),
                    isproducer=True, cmd="RETR")
                return file
            return super().ftp_RETR(file)

    return StallingHandler


def cutting_handler(base, cut_file):
    # The file names one server path ("/t/big.bin", "/t/many"): the next
    # listing of that folder, or download of that file, sends half of its
    # bytes and then loses the connection. Each cut is made once.
    class CuttingHandler(base):
        def _cut_here(self, path):
            try:
                with open(cut_file, encoding="utf-8") as stream:
                    wanted = stream.read().strip()
            except OSError:
                return False
            if self.fs.fs2ftp(path).rstrip("/") != wanted.rstrip("/"):
                return False
            os.remove(cut_file)
            return True

        def _push_half(self, data, cmd):
            self.push_dtp_data(CutProducer(self, data[:len(data) // 2]),
                               isproducer=True, cmd=cmd)

        def _listing(self, path):
            lines = []
            for name in sorted(os.listdir(path)):
                info = os.lstat(os.path.join(path, name))
                kind = "dir" if os.path.isdir(os.path.join(path, name)) else "file"
                lines.append("type=%s;size=%d;modify=%s; %s\r\n" % (
                    kind, info.st_size,
                    time.strftime("%Y%m%d%H%M%S", time.gmtime(info.st_mtime)),
                    name))
            return "".join(lines).encode("utf-8")

        def ftp_MLSD(self, path):
            if self.fs.isdir(path) and self._cut_here(path):
                self._push_half(self._listing(path), "MLSD")
                return path
            return super().ftp_MLSD(path)

        def ftp_RETR(self, file):
            if self._cut_here(file):
                with open(file, "rb") as stream:
                    self._push_half(stream.read(), "RETR")
                return file
            return super().ftp_RETR(file)

    return CuttingHandler


def mfmt_switch_handler(base, no_mfmt_file):
    # Once the file exists, MFMT is answered as servers without it do, and
    # FEAT no longer names it.
    class SwitchHandler(base):
        def ftp_MFMT(self, path, timeval):
            if os.path.exists(no_mfmt_file):
                self.respond('502 Command "MFMT" not implemented.')
                return None
            return super().ftp_MFMT(path, timeval)

        def ftp_FEAT(self, line):
            if os.path.exists(no_mfmt_file):
                self.proto_cmds = {name: value for name, value in self.proto_cmds.items()
                                   if name != "MFMT"}
            return super().ftp_FEAT(line)

    return SwitchHandler


def prot_switch_handler(base, no_prot_file):
    # Once the file exists, the server takes AUTH TLS but refuses to protect
    # the data connection (PROT P), as some servers are set up to.
    class ProtHandler(base):
        def ftp_PROT(self, line):
            if os.path.exists(no_prot_file) and line.upper() == "P":
                self.respond("534 Protection level P refused by policy.")
                return
            super().ftp_PROT(line)

    return ProtHandler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--hostile-listing", action="store_true")
    parser.add_argument("--cut-file")
    parser.add_argument("--stall-file")
    parser.add_argument("--no-mfmt-file")
    parser.add_argument("--no-prot-file")
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer
    except ImportError as error:
        sys.exit("pyftpdlib is missing (%s): install python3-pyftpdlib" % error)

    authorizer = DummyAuthorizer()
    # "T" is what allows MFMT.
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")

    if args.cert:
        try:
            from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        except ImportError as error:
            sys.exit("FTPS needs pyOpenSSL (%s): install python3-openssl" % error)

        class DataHandler(TLS_DTPHandler):
            # Clients like curl secure the data connection before they send the
            # transfer command; pyftpdlib before 1.5.8 then closes it as idle
            # (giampaolo/pyftpdlib#604, fixed by #612).
            def readable(self):
                return self._ssl_accepting or super().readable()

        handler = TLS_FTPHandler
        handler.dtp_handler = DataHandler
        handler.certfile = args.cert
        handler.keyfile = args.key
        # Plain logins stay possible; clients ask for TLS with AUTH TLS.
        handler.tls_control_required = False
        handler.tls_data_required = False
    else:
        handler = FTPHandler

    scripted_base = handler

    class ScriptedHandler(scripted_base):
        # A folder holding ".list" answers LIST with that file's bytes as they
        # stand and refuses MLSD, as servers without MLSD do; one holding
        # ".mlsd" answers MLSD with its bytes. Listings no server here writes.
        def _scripted(self, path, name):
            try:
                with open(os.path.join(path, name), "rb") as stream:
                    return stream.read()
            except OSError:
                return None

        def ftp_MLSD(self, path):
            if self.fs.isdir(path):
                data = self._scripted(path, ".mlsd")
                if data is not None:
                    self.push_dtp_data(data, cmd="MLSD")
                    return path
                if os.path.exists(os.path.join(path, ".list")):
                    self.respond('500 Command "MLSD" not understood.')
                    return None
            return super().ftp_MLSD(path)

        def ftp_LIST(self, path):
            data = self._scripted(path, ".list") if self.fs.isdir(path) else None
            if data is not None:
                self.push_dtp_data(data, cmd="LIST")
                return path
            return super().ftp_LIST(path)

    handler = ScriptedHandler
    if args.cut_file:
        handler = cutting_handler(handler, args.cut_file)
    if args.stall_file:
        handler = stalling_handler(handler, args.stall_file)
    if args.no_mfmt_file:
        handler = mfmt_switch_handler(handler, args.no_mfmt_file)
    if args.no_prot_file and args.cert:
        handler = prot_switch_handler(handler, args.no_prot_file)
    if args.hostile_listing:
        base = handler

        class HostileHandler(base):
            # Names that try to reach outside the listed folder, beside one real file.
            def ftp_MLSD(self, path):
                lines = [
                    "type=file;size=6;modify=20210101000000; ../escape",
                    "type=file;size=6;modify=20210101000000; a/b",
                    "type=dir;modify=20210101000000; ../../up",
                    "type=file;size=4;modify=20210101000000; good.txt",
                ]
                from pyftpdlib.handlers import BufferedIteratorProducer

                data = [(line + "\r\n").encode("utf-8") for line in lines]
                self.push_dtp_data(BufferedIteratorProducer(iter(data)), isproducer=True,
                                   cmd="MLSD")

        handler = HostileHandler
    handler.authorizer = authorizer
    handler.banner = "tandrevel test server"
    # Tests of wrong passwords need no brake against guessing.
    handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", args.port), handler)
    # Written only now that the socket listens, and renamed into place so that
    # the waiting side never reads half a number.
    partial = args.port_file + ".partial"
    with open(partial, "w", encoding="ascii") as stream:
        stream.write("%d\n" % server.address[1])
    os.rename(partial, args.port_file)

    server.serve_forever()


if __name__ == "__main__":
    main()
