// DOS names resolved for the tools, with one-line reasons for what fails.
#include "tools/dos_glue/dos_names.h"

#include <sys/stat.h>

#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/host_files/host_file.h"

namespace dos_glue {

std::string resolve_failure_text(std::string_view dos_name, dos::Error error) {
    std::string name(dos_name);
    switch (error) {
        case dos::Error::invalid_drive: return dos::missing_drive_text(dos::drive_of_name(dos_name));
        case dos::Error::path_not_found: return name + ": no such path, or too long for DOS";
        case dos::Error::file_not_found: return name + ": not found";
        case dos::Error::access_denied: return name + ": access denied";
        default: return name + ": DOS error " + std::to_string(static_cast<int>(error));
    }
}

std::vector<std::string> dos_path_parts(std::string_view dos_path) {
    std::vector<std::string> parts;
    size_t start = dos_path.find('\\');
    while (start != std::string_view::npos) {
        size_t end = dos_path.find('\\', start + 1);
        std::string_view part = dos_path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        if (!part.empty()) parts.emplace_back(part);
        start = end;
    }
    return parts;
}

std::vector<std::string> host_tail(const std::string& host_path, size_t count) {
    std::vector<std::string> parts;
    std::string path = host_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = 0; i < count && path.size() > 1; ++i) {
        parts.insert(parts.begin(), host::host_basename(path));
        path = host::host_parent(path);
    }
    return parts;
}

dos::HostName resolve_dos_name(std::string_view dos_name) {
    auto resolved = dos::resolve(dos_name);
    if (!resolved.ok()) throw tool::Failure(resolve_failure_text(dos_name, resolved.error));
    return resolved.value;
}

dos::HostName ensure_dos_directory(std::string_view dos_name) {
    auto resolved = dos::resolve(dos_name);
    std::string parent, last;
    if (resolved.error == dos::Error::path_not_found && dos::split_dos_name(dos_name, parent, last)) {
        ensure_dos_directory(parent);
        resolved = dos::resolve(dos_name);
    }
    if (!resolved.ok()) throw tool::Failure(resolve_failure_text(dos_name, resolved.error));
    dos::HostName& name = resolved.value;
    if (!name.exists) {
        host::make_host_directory(name.host_path, name.dos_path);
        name.exists = true;
        return name;
    }
    struct stat st {};
    if (::stat(name.host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw tool::Failure(name.dos_path + " is not a directory");
    return name;
}

host::WriterLock lock_as_writer(const dos::HostName& name, const std::function<void()>& waiting) {
    return host::WriterLock(name.host_path, name.dos_path, [&] {
        if (dos::directory_held_by_this_tree(host::host_parent(name.host_path))) return false;
        if (waiting) waiting();
        return true;
    });
}

int run_tool(const char* tool, const std::function<int()>& work) {
    int code = 1;
    try {
        code = work();
    } catch (const std::exception& failure) {
        tool::print_failure(tool, failure.what());
    }
    tool::flush_output();
    return code;
}

}  // namespace dos_glue
