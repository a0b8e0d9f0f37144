// The two sed programs that insert message branches into the cluster's handler script
// "/tmp/ha/handle_ais.sh". Each is one line of text; sed command i puts the new branch in front
// of the branch it overrides, so the new one is the one that matches.
#pragma once

namespace orva_hooks {

// Inserted before the handler's own "P_CHKREQ") branch: answers a patch-check request of the
// other node with a "P_CHKRES" file (result digit 0 to 3), in the background of the handler.
inline constexpr char kPatchCheckHandlerEdit[] =
    R"EDIT(/"P_CHKREQ")/ i "P_CHKREQ")\n)EDIT"
    R"EDIT(log "[check patch_new]"\n)EDIT"
    R"EDIT({\n)EDIT"
    R"EDIT(err_msg="orvaupgrade --check-pat fail"\n)EDIT"
    R"EDIT(pid=$(cut -b 9-16 "$1" | tr -d " ")\n)EDIT"
    R"EDIT(patch_path=$(cut -b 17-512 "$1")\n)EDIT"
    R"EDIT(resp_file=/tmp/ha/.ha.patch.check.$$\n)EDIT"
    R"EDIT(echo "P_CHKRES" > $resp_file\n)EDIT"
    R"EDIT(echo "$pid" >> $resp_file\n)EDIT"
    R"EDIT(ret=0\n)EDIT"
    R"EDIT(patch_size=$(/bin/stat --printf="%s" "$patch_path")\n)EDIT"
    R"EDIT(if [ "6.2.2" = "$(/usr/orva/bin/orvagetkeyvalue /etc.defaults/VERSION productversion)" ]; then\n)EDIT"
    R"EDIT(/bin/echo $patch_size > /tmp/server.pat.size\n)EDIT"
    R"EDIT(else\n)EDIT"
    R"EDIT(/bin/echo $((patch_size/2)) > /tmp/server.pat.size\n)EDIT"
    R"EDIT(fi \n)EDIT"
    R"EDIT(response=$(orvawebapi --exec api=ORVA.Core.Upgrade method=status 2>/dev/null | jq -c '.' -)\n)EDIT"
    R"EDIT(rm -f /tmp/server.pat.size\n)EDIT"
    R"EDIT(allow_upgrade=$(echo $response | jq -c '.data.allow_upgrade')\n)EDIT"
    R"EDIT(if [ "true" != "$allow_upgrade" ]; then\n)EDIT"
    R"EDIT(orvaha_log error "$response"\n)EDIT"
    R"EDIT(if echo "$response" | grep "no enough volume space"; then\n)EDIT"
    R"EDIT(/bin/df -h | orvaha_log notice\n)EDIT"
    R"EDIT(ret=2\n)EDIT"
    R"EDIT(else\n)EDIT"
    R"EDIT(ret=1\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(else\n)EDIT"
    R"EDIT(response=$(/usr/orva/sbin/orvaupgrade --check-pat "$patch_path")\n)EDIT"
    R"EDIT(if [ "0" != "$?" ]; then\n)EDIT"
    R"EDIT(orvaha_log notice "check patch failed"\n)EDIT"
    R"EDIT(orvaha_log notice "$response"\n)EDIT"
    R"EDIT(ret=3\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(if [ "$ret" != "0" ]; then\n)EDIT"
    R"EDIT(orvaha_log notice "check-pat failed: $err_msg"\n)EDIT"
    R"EDIT(/bin/df -h | orvaha_log notice\n)EDIT"
    R"EDIT(rm -f "$patch_path"\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(echo -n "$ret" >> $resp_file\n)EDIT"
    R"EDIT(crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"\n)EDIT"
    R"EDIT(rm -f "$resp_file"\n)EDIT"
    R"EDIT(rm -f "$1"\n)EDIT"
    R"EDIT(}&\n)EDIT"
    R"EDIT(;;)EDIT";

// Inserted before the "STRUCT  ") branch: on "UPDT_PRE" the receiving node waits until a patch
// file exists and it is on standby, then keeps removing the remote-busy marker until it is
// online again.
inline constexpr char kUpdatePrepareHandlerEdit[] =
    R"EDIT(/"STRUCT  ")/ i "UPDT_PRE")\n)EDIT"
    R"EDIT(log "[UPDT_PRE]"\n)EDIT"
    R"EDIT({\n)EDIT"
    R"EDIT(while [ 1 ]; do\n)EDIT"
    R"EDIT(if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/orvaha --local-name)\\>")" ]; then\n)EDIT"
    R"EDIT(break\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(sleep 1\n)EDIT"
    R"EDIT(done\n)EDIT"
    R"EDIT(count=0\n)EDIT"
    R"EDIT(while [ 1 ]; do\n)EDIT"
    R"EDIT(if [ -f /tmp/ha/ha_remote_busy ]; then\n)EDIT"
    R"EDIT(/bin/rm /tmp/ha/ha_remote_busy\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(if [ $count -ge 10 ]; then\n)EDIT"
    R"EDIT(if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/orvaha --local-name)\\>")" ]; then\n)EDIT"
    R"EDIT(break\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(count=0\n)EDIT"
    R"EDIT(else\n)EDIT"
    R"EDIT(count=$(( count + 1 ))\n)EDIT"
    R"EDIT(sleep 1\n)EDIT"
    R"EDIT(fi\n)EDIT"
    R"EDIT(done\n)EDIT"
    R"EDIT(}&\n)EDIT"
    R"EDIT(;;)EDIT";

}  // namespace orva_hooks
