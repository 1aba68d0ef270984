#include "core/store/download_record.hpp"

#include "core/base/json_codecs.hpp"

namespace zorv_core::store {

std::string DownloadRecord::serialize() const { return json::to_text(*this); }

zorv::Expected<DownloadRecord> DownloadRecord::deserialize(std::string_view text)
{
    return json::from_text<DownloadRecord>(text);
}

}  // namespace zorv_core::store
