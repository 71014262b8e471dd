/*
 * Checks a local password through PAM and looks up an account's uid, gid and groups. The password
 * reaches converse as the conversation's private data, so PAM prompts are answered without a
 * terminal. lookup_account grows its buffers until getpwnam_r and getgrouplist fit, and fills
 * credentials only on success.
 */
#include "support/os/pam_auth.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zyl::os {

namespace {

// Answers the password prompt; passes over informational messages; refuses
// any other question, as nobody is there to answer it.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    // A count outside 1 to PAM_MAX_NUM_MSG is refused before anything is allocated.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* password = static_cast<const char*>(data);
    // calloc leaves every resp null, so the cleanup below may free all entries.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    int result = PAM_SUCCESS;
    for (int i = 0; i < count && result == PAM_SUCCESS; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                replies[i].resp = ::strdup(password);
                if (!replies[i].resp) result = PAM_BUF_ERR;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            default:
                result = PAM_CONV_ERR;
        }
    }
    // On failure nothing is handed back: the copied passwords and the array are released here.
    if (result != PAM_SUCCESS) {
        for (int i = 0; i < count; ++i) std::free(replies[i].resp);
        std::free(replies);
        return result;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

int pam_check_password(const char* user, const char* password, std::string& text) {
    // A null password becomes empty text, so strdup in converse never gets null.
    pam_conv conversation{converse, const_cast<char*>(password ? password : "")};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start("login", user, &conversation, &handle);
    if (rc == PAM_SUCCESS) rc = ::pam_authenticate(handle, PAM_SILENT);
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        const char* message = ::pam_strerror(handle, rc);
        text = message ? message : "";
    }
    if (handle) ::pam_end(handle, rc);
    return rc;
}

int lookup_account(const char* user, credentials_t& credentials) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // Without a size hint the buffer starts at the fallback size and doubles on each ERANGE.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return rc;
    // A missing account gives rc 0 with found still null.
    if (!found) return ENOENT;

    // What initgroups would set, gathered here because the child may not
    // read the group database.
    int capacity = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(capacity));
    while (true) {
        int count = capacity;
        if (::getgrouplist(user, entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // A failing getgrouplist stores the count it needs: 20 groups against 16 slots give 20, so
        // the next pass fits; otherwise the capacity doubles.
        capacity = count > capacity ? count : capacity * 2;
        groups.resize(static_cast<std::size_t>(capacity));
    }

    credentials.uid = entry.pw_uid;
    credentials.gid = entry.pw_gid;
    credentials.groups = std::move(groups);
    return 0;
}

}  // namespace zyl::os
