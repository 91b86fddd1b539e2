# Minimal Debian 12 machines booted with systemd (systemd-nspawn), for
# scripts/package-lifecycle and scripts/deploy-rehearsal. Sourced, as root.
#
# One root is made once with debootstrap (minbase, plus systemd, D-Bus, sudo
# and the few tools the guide's commands use) and cached in
# $QUORVELS_MACHINES_CACHE (/var/cache/quorvels-rehearsal); the mirror is the
# one apt uses on this machine. Every machine is an overlay over that root,
# so a run changes nothing in it, and boots in a network namespace of the
# caller's (or one of its own). Packages a run installs inside the machines
# come from the cache's archives, fetched beforehand by `machines_fetch` (the
# machines have no way out).
#
#   machines_init                 # once; removes everything at exit
#   machines_fetch PKG|./x.deb...  # into the cache's archives, with the host's network
#   machine_boot NAME [NETNS]     # overlay, boot, wait until running
#   on NAME CMD...                # runs CMD in NAME as root (sh -c when one word with spaces)
#   as NAME USER CMD...           # the same as USER, in a login-like environment
#   machine_stop NAME             # powers it off
MACHINES_CACHE=${QUORVELS_MACHINES_CACHE:-/var/cache/quorvels-rehearsal}
MACHINES_ROOT=$MACHINES_CACHE/bookworm
MACHINES_PACKAGES=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,sudo,iproute2,nftables,curl,python3

declare -A machine_pid=() machine_init=()
machines_work=""

# Debian's archive as apt on this machine reaches it (the first URI of the
# sources that ends in /debian).
machines_mirror() {
  local m
  m=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
      grep -oE '^(URIs:|deb)\s+\S+' | awk '{print $2}' | grep -E '/debian/?$' | head -1)
  echo "${m:-http://deb.debian.org/debian}"
}

machines_cleanup() {
  set +e
  local name
  for name in "${!machine_pid[@]}"; do machine_stop "$name"; done
  if [ -n "$machines_work" ]; then
    for m in "$machines_work"/*/root "$machines_work"/fetch/root; do
      mountpoint -q "$m" && umount -R "$m"
    done
    rm -rf "$machines_work"
  fi
}

machines_init() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
  for tool in debootstrap systemd-nspawn nsenter; do
    command -v "$tool" >/dev/null || {
      echo "installing debootstrap and systemd-container" >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap systemd-container >/dev/null
      break
    }
  done
  machines_work=$(mktemp -d /var/tmp/quorvels-machines.XXXXXX)
  mkdir -p "$MACHINES_CACHE/archives/partial"
  if [ ! -e "$MACHINES_ROOT/.complete" ]; then
    local began=$SECONDS
    echo "making the Debian 12 root $MACHINES_ROOT (once; a few minutes)" >&2
    rm -rf "$MACHINES_ROOT.new"
    debootstrap --variant=minbase --include="$MACHINES_PACKAGES" bookworm "$MACHINES_ROOT.new" "$(machines_mirror)" \
      > "$MACHINES_CACHE/debootstrap.log" 2>&1 || { tail -20 "$MACHINES_CACHE/debootstrap.log" >&2; return 1; }
    # No console login prompt, no timers that wake apt or the clock.
    chroot "$MACHINES_ROOT.new" systemctl mask -q console-getty.service apt-daily.timer apt-daily-upgrade.timer \
      e2scrub_all.timer systemd-timesyncd.service 2>/dev/null || true
    : > "$MACHINES_ROOT.new/.complete"
    mv "$MACHINES_ROOT.new" "$MACHINES_ROOT"
    echo "root made in $((SECONDS - began)) s" >&2
  fi
}

# An overlay over the cached root at $machines_work/NAME/root.
machine_root() {
  local name=$1 dir=$machines_work/$1
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=$MACHINES_ROOT,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  mkdir -p "$dir/root/var/cache/apt/archives"
  # Its own name, which resolves (sudo looks it up).
  echo "$name" > "$dir/root/etc/hostname"
  grep -q "^127.0.1.1 $name\$" "$dir/root/etc/hosts" 2>/dev/null || echo "127.0.1.1 $name" >> "$dir/root/etc/hosts"
  echo "$dir/root"
}

# Fetches packages (and what they depend on) into the cache's archives, in a
# throw-away overlay with this machine's network: afterwards `apt install`
# inside a machine finds everything there.
machines_fetch() {
  local root debs=() args=() a
  root=$(machine_root fetch)
  mount --bind "$MACHINES_CACHE/archives" "$root/var/cache/apt/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  for a in "$@"; do
    if [[ $a == *.deb ]]; then
      cp "$a" "$root/tmp/"; args+=("/tmp/$(basename "$a")")
    else
      args+=("$a")
    fi
  done
  mount -t proc proc "$root/proc"
  # The lists are kept in the cache too, renewed once a day.
  mkdir -p "$MACHINES_CACHE/lists"
  mount --bind "$MACHINES_CACHE/lists" "$root/var/lib/apt/lists"
  if [ -z "$(find "$MACHINES_CACHE/lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null)" ]; then
    chroot "$root" apt-get update -qq >/dev/null
  fi
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only "${args[@]}" >/dev/null
  umount "$root/var/lib/apt/lists" "$root/proc" "$root/var/cache/apt/archives"
  umount "$root"
}

machine_boot() {
  local name=$1 netns=${2:-} root net=(--private-network)
  root=$(machine_root "$name")
  # A namespace of the caller's, where the machine's firewall may be set
  # (nspawn keeps CAP_NET_ADMIN only for --private-network by itself).
  [ -n "$netns" ] && net=(--network-namespace-path="/run/netns/$netns" --capability=CAP_NET_ADMIN)
  mkdir -p "$root/var/lib/apt/lists"
  # The host's systemd is not involved: no registration, no scope.
  systemd-nspawn -q -D "$root" -M "$name" --register=no --keep-unit "${net[@]}" \
    --bind="$MACHINES_CACHE/archives:/var/cache/apt/archives" \
    --bind-ro="$MACHINES_CACHE/lists:/var/lib/apt/lists" \
    -b > "$machines_work/$name.console" 2>&1 < /dev/null &
  machine_pid[$name]=$!
  # The machine's init: nspawn's child once it runs systemd.
  local init="" state=""
  for _ in $(seq 300); do
    init=$(cat "/proc/${machine_pid[$name]}/task/${machine_pid[$name]}/children" 2>/dev/null | awk '{print $1}')
    [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
    init=""
    sleep 0.1
  done
  [ -n "$init" ] || { echo "machine $name did not start:" >&2; cat "$machines_work/$name.console" >&2; return 1; }
  machine_init[$name]=$init
  # Until its bus answers, systemctl cannot even ask.
  for _ in $(seq 600); do
    state=$(timeout 120 nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            systemctl is-system-running --wait 2>&1) || true
    case "$state" in running|degraded|stopping|maintenance) break ;; esac
    sleep 0.1
  done
  if [ "$state" != running ]; then
    echo "machine $name: $state" >&2
    on "$name" systemctl --failed --no-pager >&2 || true
    [ "$state" = degraded ] || return 1
  fi
}

# Runs a command in the machine as root, with a plain environment.
on() {
  local name=$1; shift
  if [ $# -eq 1 ]; then set -- sh -c "$1"; fi
  nsenter -t "${machine_init[$name]}" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# Runs a command as USER, as if from a login: its runtime directory, bus
# and home (the user's manager runs once linger is enabled).
as() {
  local name=$1 user=$2; shift 2
  local uid
  uid=$(on "$name" id -u "$user")
  if [ $# -eq 1 ]; then set -- sh -c "$1"; fi
  nsenter -t "${machine_init[$name]}" -a env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" \
    USER="$user" LOGNAME="$user" LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" \
    setpriv --reuid="$uid" --regid="$uid" --init-groups -- "$@"
}

machine_stop() {
  local name=$1 pid=${machine_pid[$1]:-}
  [ -n "$pid" ] || return 0
  on "$name" systemctl poweroff >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "machine_pid[$name]"
  umount -R "$machines_work/$name/root" 2>/dev/null || true
}
