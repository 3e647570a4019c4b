# Stand-ins for the shell functions an OpenWrt init script calls from
# /lib/functions.sh and /lib/functions/procd.sh. Every procd_* call is
# appended to the file $PROCD_CALLS, one line each: the name and its
# arguments, each argument in brackets. config_get_bool reads the option with
# the uci stand-in (on $DLZ655_ROOT/etc/config) and takes OpenWrt's words for
# true and false.
# shellcheck shell=dash

procd_record() {
	local line="$1" arg
	shift
	for arg in "$@"; do
		line="$line [$arg]"
	done
	printf '%s\n' "$line" >> "$PROCD_CALLS"
}

procd_open_instance() { procd_record procd_open_instance "$@"; }
procd_set_param() { procd_record procd_set_param "$@"; }
procd_append_param() { procd_record procd_append_param "$@"; }
procd_close_instance() { procd_record procd_close_instance "$@"; }
procd_add_reload_trigger() { procd_record procd_add_reload_trigger "$@"; }
procd_open_trigger() { procd_record procd_open_trigger "$@"; }
procd_close_trigger() { procd_record procd_close_trigger "$@"; }

config_load() {
	CONFIG_PACKAGE=$1
}

config_get_bool() {
	local value
	value=$(uci get "$CONFIG_PACKAGE.$2.$3" 2>/dev/null) || value=$4
	case "$value" in
	1 | on | true | yes | enabled) value=1 ;;
	0 | off | false | no | disabled) value=0 ;;
	*) value=$4 ;;
	esac
	eval "$1=\$value"
}
