#!/usr/bin/env python3
"""A quick look at bulk download cost: N downloads of 256 MiB from nginx on
loopback through the bridge (or ssh -N -L with aes128-gcm), printing MiB/s
and the CPU seconds per GiB of the forwarders (host and connect, or ssh and
sshd). Runs two builds in alternation well, which keeps their comparison fair
on a machine that is not quiet; bench/run is the benchmark proper.

Usage (as root): bench/bulk_cpu.py BUILD_DIR [bridge|ssh] [N]"""
import os, sys, subprocess, time, socket, json, tempfile, re, signal
bdir = sys.argv[1]; mode = sys.argv[2] if len(sys.argv) > 2 else "bridge"; reps = int(sys.argv[3]) if len(sys.argv) > 3 else 2
tmp = tempfile.mkdtemp(dir="/dev/shm"); os.chmod(tmp, 0o755)
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
procs = []
def start(args, **kw):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw); procs.append(p); return p
def wait_line(p, pat, t=30):
    end = time.time() + t
    while time.time() < end:
        line = p.stdout.readline()
        if not line: break
        m = re.search(pat, line)
        if m: return m
    raise SystemExit(f"no {pat}")
def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
try:
    www = os.path.join(tmp, "www"); os.mkdir(www)
    with open(os.path.join(www, "big"), "wb") as f: f.truncate(256 << 20)
    nport = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    open(conf, "w").write(f"""worker_processes 1; daemon off; pid {tmp}/nginx.pid; error_log {tmp}/err.log;
user root; events {{}} http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{nport}; root {www}; }} }}""")
    start(["nginx", "-c", conf]); time.sleep(0.5)
    env = dict(os.environ, HOME=tmp, DATA_DIR=tmp + "/data", NO_COLOR="1")
    lport = free_port()
    if mode == "bridge":
        rport = free_port()
        relay = start([bdir + "/quorvels-relay", "--listen", f"127.0.0.1:{rport}"])
        env["QUORVELS_RELAYS"] = f"http://127.0.0.1:{rport}/"
        host = start([bdir + "/quorvels-remote", "host", "--target", f"127.0.0.1:{nport}", "--state", tmp + "/h.json", "--json"], env=env)
        code = json.loads(wait_line(host, r"^\{.*\}$").group(0))["pairing"]
        conn = start([bdir + "/quorvels-remote", "connect", "--listen", f"127.0.0.1:{lport}", "--state", tmp + "/c.json", "--json", code], env=env)
        wait_line(conn, r"^\{.*\}$")
        pids = [host.pid, conn.pid]
    else:
        sport = free_port()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp + "/hk"], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp + "/ck"], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        open(tmp + "/ak", "w").write(open(tmp + "/ck.pub").read())
        sshd = start(["/usr/sbin/sshd", "-D", "-e", "-p", str(sport), "-h", tmp + "/hk", "-o", f"AuthorizedKeysFile={tmp}/ak",
                      "-o", "ListenAddress=127.0.0.1", "-o", "PidFile=none", "-o", "StrictModes=no"])
        time.sleep(0.5)
        ssh = start(["ssh", "-N", "-L", f"127.0.0.1:{lport}:127.0.0.1:{nport}", "-p", str(sport), "-i", tmp + "/ck", "-c", "aes128-gcm@openssh.com",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@127.0.0.1"])
        for _ in range(100):
            try: socket.create_connection(("127.0.0.1", lport)).close(); break
            except OSError: time.sleep(0.1)
        time.sleep(0.5)
        pids = [ssh.pid]
        pids += [int(x) for x in subprocess.run(["pgrep", "-P", str(sshd.pid)], capture_output=True, text=True).stdout.split()]
        kids = []
        for p in pids[1:]:
            kids += [int(x) for x in subprocess.run(["pgrep", "-P", str(p)], capture_output=True, text=True).stdout.split()]
        pids += kids
    c0 = sum(cpu(p) for p in pids); t0 = time.time()
    for _ in range(reps):
        subprocess.run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{lport}/big"], check=True)
    dt = time.time() - t0; c1 = sum(cpu(p) for p in pids)
    gib = reps * 256 / 1024
    print(f"{mode}: {reps*256/dt:.1f} MiB/s  cpu {c1-c0:.2f}s = {(c1-c0)/gib:.2f} s/GiB  load {os.getloadavg()[0]:.2f}")
finally:
    for p in reversed(procs):
        try: p.send_signal(signal.SIGINT)
        except Exception: pass
    time.sleep(0.3)
    for p in procs:
        try: p.kill()
        except Exception: pass
    subprocess.run(["rm", "-rf", tmp])
