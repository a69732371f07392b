#!/usr/bin/env bash
# pwengine on the lab matches rules by the host names it learns from DNS answers that cross the
# gateway: a name server in the server namespace answers the client's look-ups, and the rules added
# through the command server name domains, not addresses. Until the answer for an address has passed,
# a connection to it is no domain rule's; after it, the rule blocks it (IPv4 by an A record, IPv6 by
# an AAAA record), or shapes it near 10 Mbit/s when the answer reaches the address through an alias
# (CNAME). The same server under a name that no rule names passes all along. A restarted daemon
# knows its rules from its database at once, but the names only from the answers it sees anew.
set -euo pipefail
engine=$1
adder=$2
lab_name="daemon DNS test"
lab_prefix=pwn
lab_tools="dnsmasq dig /usr/bin/python3"
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"

# One server, three IPv4 addresses, a name for each: open.test is the name server's own address,
# www.blocked.test the second (with an IPv6 address too), and www.shaped.test an alias of
# edge.cdn.test, the third.
$S ip addr add 198.51.100.3/24 dev eth0
$S ip addr add 198.51.100.4/24 dev eth0
$S ip -6 addr add 2001:db8:2::3/64 dev eth0 nodad
# The name server answers from these records alone (no configuration file, hosts file or upstream
# server of this machine), only on the server's address, in the foreground, with its pid and log in
# the run's folder. Ten minutes' TTL: no purge of the engine's name cache forgets a name mid-test.
$S dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --bind-interfaces --listen-address=198.51.100.2 --user=root --group=root \
  --pid-file="$work/dns.pid" --log-facility="$work/dns.log" --log-queries \
  --host-record=open.test,198.51.100.2,600 --host-record=www.blocked.test,198.51.100.3,2001:db8:2::3,600 \
  --host-record=edge.cdn.test,198.51.100.4,600 --cname=www.shaped.test,edge.cdn.test,600 &
dns_pid=$!
trap 'kill "$dns_pid" 2>/dev/null || true; lab_cleanup' EXIT
dns_log() { cat "$work/dns.log" >&2 2>/dev/null || true; }
# Ready once it answers; asked from inside the server namespace, so the gateway sees none of this.
answers() { [ "$($S dig @198.51.100.2 +time=1 +tries=1 +short open.test 2>/dev/null)" = 198.51.100.2 ]; }
poll -p "$dns_pid" 30 answers || { dns_log; fail "dnsmasq did not answer"; }
# Each transfer goes to a one-off server of its own on a port of the rules' range.
ports=5201-5299

expect_address() {  # expect_address NAME ADDRESS: the client's look-up through the gateway gives it (after any alias)
  local type=A got
  case $2 in *:*) type=AAAA ;; esac
  got=$($C dig @198.51.100.2 +time=2 +tries=2 +short "$1" "$type" | tail -n 1) || true
  [ "$got" = "$2" ] || { dns_log; fail "$1 ($type) resolved to '$got', not $2"; }
}
passes() {  # passes ADDRESS: a short TCP transfer from the client gets through
  iperf_once server "$ports"
  timeout 10 $C iperf3 -c "$1" -p "$port" -n 1M --connect-timeout 3000 >/dev/null 2>&1
}
blocked() {  # blocked ADDRESS: the client cannot connect
  iperf_once server "$ports"
  ! timeout 10 $C iperf3 -c "$1" -p "$port" -n 1M --connect-timeout 2000 >/dev/null 2>&1
}

start
# 10 Mbit/s is 1,250,000 bytes a second each way.
add_rules "blocked:$ports:blocked:blocked.test" "blocked6:$ports:blocked:blocked.test:ipv6" "shaped:$ports:1250000:shaped.test"

echo "-- before any answer names them, addresses are no domain rule's"
for address in 198.51.100.3 2001:db8:2::3; do
  passes $address || fail "the transfer to $address did not pass before its name was learnt"
done

echo "-- once the answers for www.blocked.test have crossed the gateway, its addresses are blocked"
for address in 198.51.100.3 2001:db8:2::3; do
  expect_address www.blocked.test $address
  blocked $address || fail "the transfer to www.blocked.test at $address passed"
done

echo "-- the same server under a name no rule names passes"
expect_address open.test 198.51.100.2
passes 198.51.100.2 || fail "the transfer to open.test did not pass"

echo "-- www.shaped.test, answered through an alias, is shaped"
expect_address www.shaped.test 198.51.100.4
iperf_once server "$ports"
mbit=$(goodput 198.51.100.4) || fail "the transfer to www.shaped.test did not run"
echo "-- upload to www.shaped.test at a 10 Mbit/s rule: $mbit Mbit/s"
near_rate "$mbit" "goodput"
stop

echo "-- after a restart the rules come from the database, the names from new answers only"
start
passes 198.51.100.3 || fail "the transfer to 198.51.100.3 did not pass before its name was learnt again"
expect_address www.blocked.test 198.51.100.3
blocked 198.51.100.3 || fail "the transfer to www.blocked.test passed after the restart"
stop
echo "daemon DNS tests passed"
