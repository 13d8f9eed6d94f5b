#!/bin/sh
# Runs a private Dovecot (IMAP over implicit TLS only) in the foreground for one test.
#   imap_dovecot.sh DIR PORT
# DIR holds server.pem/server.key (imap_test_ca.sh) and passwd (passwd-file format,
# PLAIN passwords); mail lives in DIR/home/<user>/Maildir. Listens on 127.0.0.1:PORT.
set -eu
dir=$1
port=$2
mkdir -p "$dir/run" "$dir/state" "$dir/home"
cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
auth_failure_delay = 0
auth_mechanisms = plain
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/home/%u
}
mail_location = maildir:~/Maildir
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $port
    ssl = yes
  }
}
# No growing delay after the tests' deliberate failed logins.
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  chroot =
}
CONF
exec dovecot -c "$dir/dovecot.conf" -F
