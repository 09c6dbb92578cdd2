#!/bin/sh
# A stand-in API server: answers every request with a short JSON body.
port=8080
[ "$1" = "--port" ] && port="$2"
while true; do
  printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"ok":true}\n' | nc -l -p "$port"
done
