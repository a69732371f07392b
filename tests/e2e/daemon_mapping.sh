#!/usr/bin/env bash
# pwengine on the lab takes a client's web connections to an outside server over with a port
# mapping, added with a mapped rule through the command server while it runs. A redirect mapping
# answers the client's GET with 302 and the mapping's URL, and an edited URL holds from the next
# request; a local-port mapping hands the connection to a listener on the gateway instead of the
# server. Either way the client sees its replies come from the server's address and port 80 (curl
# would get no answer otherwise); without the mapped rule the server itself answers.
set -euo pipefail
engine=$1
adder=$2
lab_name="daemon mapping test"
lab_prefix=pwm
lab_tools="curl /usr/bin/python3"
# shellcheck source=lab_common.sh
. "$(dirname "$0")/lab_common.sh"
# shellcheck source=daemon_common.sh
. "$(dirname "$0")/daemon_common.sh"

# Two web servers that say who they are: the real one in the server namespace, on port 80, and a
# listener on the gateway's own lab address (moved to the TAP by the attach), on port 8080; each
# once for IPv4 and once for IPv6. The lab takes them down with it.
mkdir "$work/server" "$work/gateway"
echo server >"$work/server/who"
echo gateway >"$work/gateway/who"
# Python's own http.server looks the bound address's name up first, and waits seconds for a name
# server the lab does not have: this one binds and serves.
cat >"$work/serve.py" <<'PY'
import functools, http.server, socket, socketserver, sys
address, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = address, port
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
Server((address, port), handler).serve_forever()
PY
serve() {  # serve NAMESPACE-COMMAND FOLDER ADDRESS PORT
  $1 /usr/bin/python3 "$work/serve.py" "$3" "$4" "$work/$2" >>"$work/$2.log" 2>&1 &
  disown
}
serve "$S" server 198.51.100.2 80
serve "$S" server 2001:db8:2::2 80
serve "$G" gateway 192.0.2.1 8080
serve "$G" gateway 2001:db8:1::1 8080
# Ready once they answer, each asked inside its own namespace (the engine sees none of it).
ready() {
  [ "$($S curl -s --max-time 1 http://198.51.100.2/who)" = server ] &&
    [ "$($S curl -s --max-time 1 -g 'http://[2001:db8:2::2]/who')" = server ] &&
    [ "$($G curl -s --max-time 1 http://192.0.2.1:8080/who)" = gateway ] &&
    [ "$($G curl -s --max-time 1 -g 'http://[2001:db8:1::1]:8080/who')" = gateway ]
}
poll 30 ready || fail "the web servers did not answer"

# What the client gets for the server's page at each of its addresses: body, status and redirect
# target, and the address and port it spoke to.
expect() {  # expect WHAT RESULT
  local server host got
  for server in 198.51.100.2 2001:db8:2::2; do
    host=$server
    [[ $server != *:* ]] || host="[$server]"
    got=$($C curl -s -g --max-time 5 -w '|%{http_code}|%{redirect_url}|%{remote_ip} %{remote_port}' \
      "http://$host/who" 2>&1 || true)
    [ "$got" = "$2|$server 80" ] || fail "$1: the client got \"$got\" from $server, not \"$2|$server 80\""
  done
}

start
echo "-- without a mapped rule the server answers"
expect "no mapping" "server
|200|"

echo "-- a redirect mapping answers with its URL, from the server's address and port"
add_rules mapping:info:redirect:http://info.example/limit.html web:80:unlimited@info web6:80:unlimited::ipv6@info
expect "redirect" "|302|http://info.example/limit.html"
add_rules mapping:info:redirect:http://info.example/changed.html
expect "changed URL" "|302|http://info.example/changed.html"

echo "-- a local-port mapping hands the connection to the gateway's listener"
add_rules mapping:info:local:8080
expect "local port" "gateway
|200|"
# From the client's own addresses: a mapping changes where a connection goes, not who makes it.
grep -q '^192\.0\.2\.2 .*"GET /who' "$work/gateway.log" &&
  grep -q '^2001:db8:1::2 .*"GET /who' "$work/gateway.log" || fail "the gateway's listener saw other clients"

stop
echo "daemon mapping tests passed"
