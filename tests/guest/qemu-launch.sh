# One QEMU launch for the guest tiers (kernel, usb, service): sourced by their runners, which set
# `fail` (prints a reason and exits) and `work` (a directory of the run's own) first.
#
# KVM when this user may open /dev/kvm and the processor offers hardware virtualization (vmx or
# svm): a machine that is itself virtual can have /dev/kvm without it, and there the guest stalls
# in its boot code. Otherwise TCG, which needs nothing from the host. TORV_KERNEL_ACCEL=kvm or tcg
# overrides the choice.
choose_guest_accel() {
  accel_choice=${TORV_KERNEL_ACCEL:-}
  if [ -z "$accel_choice" ]; then
    accel_choice=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel_choice=kvm; fi
  fi
  case "$accel_choice" in
    kvm) accel=(-enable-kvm -cpu host) ;;
    tcg) accel=(-accel tcg,thread=multi -cpu max) ;;
    *) fail "TORV_KERNEL_ACCEL must be kvm or tcg, not '$accel_choice'" ;;
  esac
}

# boot_guest LIMIT_S SMP MEMORY_MB KERNEL INITRD APPEND MARK
# Boots the guest with its serial console on stdio, copies each console line to stdout and to
# $console, and ends it after LIMIT_S seconds at most. Sets start_ns and end_ns, and mark_ns to when
# the first line holding MARK came (empty when none did). One virtual processor is the usual SMP:
# under TCG a wake-up that crosses to another one costs milliseconds.
boot_guest() {
  local limit=$1 smp=$2 memory=$3 kernel=$4 initrd=$5 append=$6 mark=$7
  choose_guest_accel
  echo "${tier:-guest} tier: QEMU with $accel_choice"
  console="$work/console.log"
  : >"$console"
  start_ns=$(date +%s%N)
  mark_ns=""
  local line
  # timeout runs QEMU in a process group of its own, which an interrupt of the run does not reach:
  # it is told to end when this runner ends, however that comes.
  local die_with_runner=()
  if command -v setpriv >/dev/null; then die_with_runner=(setpriv --pdeathsig TERM --); fi
  set +e
  while IFS= read -r line; do
    line=${line%$'\r'}
    printf '%s\n' "$line" | tee -a "$console"
    if [ -z "$mark_ns" ] && [[ "$line" == *"$mark"* ]]; then mark_ns=$(date +%s%N); fi
  done < <(exec "${die_with_runner[@]}" timeout -k 10 "$limit" qemu-system-x86_64 -machine pc "${accel[@]}" -smp "$smp" -m "$memory" \
             -kernel "$kernel" -initrd "$initrd" -append "$append" \
             -display none -serial stdio -monitor none -nic none -no-reboot </dev/null 2>&1)
  set -e
  end_ns=$(date +%s%N)
}
