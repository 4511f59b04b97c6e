#!/usr/bin/env bash
# Cluster script of the sample package. A real package installs Kubernetes on
# the hosts of the inventory; this one only checks that Ansible can read the
# inventory that orvex-installer wrote, and says so.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")" || exit 1

inventory=config
[[ -r $inventory ]] || { echo "k8s-install.sh: no readable inventory '$inventory'" >&2; exit 1; }

if command -v ansible-inventory >/dev/null 2>&1; then
  # Only the INI form counts, and a file that does not parse is an error (by
  # default Ansible would just warn): a failed status or a parse warning. The
  # listing holds the SSH passwords, so it is not shown.
  if ! said=$(ANSIBLE_INVENTORY_ENABLED=ini ANSIBLE_INVENTORY_UNPARSED_FAILED=true \
    ansible-inventory -i "$inventory" --list 2>&1 >/dev/null) || [[ $said == *[Pp]arse* ]]; then
    [[ -n $said ]] && printf '%s\n' "$said" >&2
    echo "k8s-install.sh: Ansible cannot read the inventory '$inventory'" >&2
    exit 1
  fi
  masters=$(ANSIBLE_INVENTORY_ENABLED=ini ansible-inventory -i "$inventory" --graph master 2>/dev/null | grep -c -- '--')
  if ((masters == 0)); then
    echo "k8s-install.sh: the inventory lists no master" >&2
    exit 1
  fi
  echo "k8s-install.sh: inventory read by Ansible: $masters master(s)"
else
  echo "k8s-install.sh: ansible-inventory is not installed; the inventory was not checked"
fi

echo "k8s-install.sh: this is the sample installation package; it installs no Kubernetes cluster"
exit 0
