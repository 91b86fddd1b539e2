#!/usr/bin/env python3
"""A quick look at bulk download cost: N downloads of 256 MiB from nginx on
loopback through the bridge (or ssh -N -L with aes128-gcm), printing MiB/s
and the CPU seconds per GiB of the forwarders (host and connect, or ssh and
sshd). `relay` runs the bridge in a network namespace of its own where UDP
between the endpoints is dropped, so every packet crosses the relay; the
relay's CPU is then printed too. Runs two builds in alternation well, which
keeps their comparison fair on a machine that is not quiet; bench/run is the
benchmark proper.

Usage (as root): bench/bulk_cpu.py BUILD_DIR [bridge|relay|ssh] [N]"""
import os, sys, subprocess, time, socket, json, tempfile, re, signal
bdir = sys.argv[1]; mode = sys.argv[2] if len(sys.argv) > 2 else "bridge"; reps = int(sys.argv[3]) if len(sys.argv) > 3 else 2
tmp = tempfile.mkdtemp(dir="/dev/shm"); os.chmod(tmp, 0o755)
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
procs = []
ns = f"qr-bulk-{os.getpid()}" if mode == "relay" else None
def start(args, **kw):
    if ns: args = ["ip", "netns", "exec", ns] + args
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
def in_ns(args):
    return ["ip", "netns", "exec", ns] + args if ns else args
try:
    if ns:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(in_ns(["ip", "link", "set", "lo", "up"]), check=True)
    www = os.path.join(tmp, "www"); os.mkdir(www)
    with open(os.path.join(www, "big"), "wb") as f: f.truncate(256 << 20)
    nport = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    open(conf, "w").write(f"""worker_processes 1; daemon off; pid {tmp}/nginx.pid; error_log {tmp}/err.log;
user root; events {{}} http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{nport}; root {www}; }} }}""")
    start(["nginx", "-c", conf]); time.sleep(0.5)
    env = dict(os.environ, HOME=tmp, DATA_DIR=tmp + "/data", NO_COLOR="1", QUORVELS_DNS_ZONE="")
    lport = free_port()
    if mode in ("bridge", "relay"):
        rport = free_port()
        relay = start([bdir + "/quorvels-relay", "--listen", f"127.0.0.1:{rport}"])
        stun = int(wait_line(relay, r"stun=\S+:(\d+)").group(1))
        if ns:
            for rule in (["iptables", "-A", "INPUT", "-p", "udp", "--dport", str(stun), "-j", "ACCEPT"],
                         ["iptables", "-A", "INPUT", "-p", "udp", "--sport", str(stun), "-j", "ACCEPT"],
                         ["iptables", "-A", "INPUT", "-p", "udp", "-j", "DROP"],
                         ["ip6tables", "-A", "INPUT", "-p", "udp", "-j", "DROP"]):
                subprocess.run(in_ns(rule), check=True)
        env["QUORVELS_RELAYS"] = f"http://127.0.0.1:{rport}/"
        host = start([bdir + "/quorvels-remote", "host", "--target", f"127.0.0.1:{nport}", "--state", tmp + "/h.json", "--json"], env=env)
        code = json.loads(wait_line(host, r"^\{.*\}$").group(0))["pairing"]
        conn = start([bdir + "/quorvels-remote", "connect", "--listen", f"127.0.0.1:{lport}", "--state", tmp + "/c.json", "--json", code], env=env)
        wait_line(conn, r"^\{.*\}$")
        pids = [host.pid, conn.pid] + ([relay.pid] if ns else [])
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
    c0 = [cpu(p) for p in pids]; t0 = time.time()
    for _ in range(reps):
        subprocess.run(in_ns(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{lport}/big"]), check=True)
    dt = time.time() - t0; used = [cpu(p) - c for p, c in zip(pids, c0)]
    gib = reps * 256 / 1024
    relay_cpu = ""
    if ns:
        relay_cpu = f"  relay {used.pop()/gib:.2f} s/GiB"
        text = subprocess.run(in_ns(["curl", "-sf", f"http://127.0.0.1:{rport}/metrics"]), capture_output=True, text=True).stdout
        for name, label in (("quorvels_relay_packets_relayed_total", "relayed"), ("quorvels_relay_packets_dropped_total{reason=\"queue_full\"}", "dropped")):
            m = re.search("^" + re.escape(name) + r" (\d+)", text, re.M)
            relay_cpu += f"  {label} {m.group(1) if m else '?'}"
    print(f"{mode}: {reps*256/dt:.1f} MiB/s  cpu {sum(used):.2f}s = {sum(used)/gib:.2f} s/GiB{relay_cpu}"
          f"  load {os.getloadavg()[0]:.2f}")
finally:
    for p in reversed(procs):
        try: p.send_signal(signal.SIGINT)
        except Exception: pass
    time.sleep(0.3)
    for p in procs:
        try: p.kill()
        except Exception: pass
    subprocess.run(["rm", "-rf", tmp])
    if ns: subprocess.run(["ip", "netns", "del", ns])
