// Private profile (INI) files with the Windows rules: section and key names
// without regard to letter case, values as stored (spaces around "=" do not
// count), reads cut to the buffer size less one, the default only for what
// is missing. A write keeps every other line and replaces the file at once
// (a temporary file renamed over it), with mode 0600.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/win/internal.h"

namespace win {
namespace {

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

struct Profile {
  std::vector<QByteArray> lines;  // without their line ends
  QByteArray lineEnd = "\n";      // "\r\n" when the file has it
};

// The range of one section: its header line and the line after its last.
struct Section {
  int header = -1;
  int end = -1;
};

QString PathOf(const char* fileName) {
  QString name = QString::fromUtf8(fileName ? fileName : "");
  if (name.contains(u'/')) return name;  // a path of its own
  return QString::fromStdString(WindowsDirectory()) + u'/' + name;
}

// False when the file exists but cannot be read; a missing file is empty.
bool Load(const QString& path, Profile* profile) {
  QFile file(path);
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) return false;
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  if (data.contains("\r\n")) profile->lineEnd = "\r\n";
  for (QByteArray& line : data.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    profile->lines.push_back(std::move(line));
  }
  if (!data.isEmpty() && data.endsWith('\n')) profile->lines.pop_back();
  if (data.isEmpty()) profile->lines.clear();
  return true;
}

bool Save(const QString& path, const Profile& profile) {
  QByteArray text;
  for (const QByteArray& line : profile.lines) text += line + profile.lineEnd;
  QSaveFile file(path);
  // Unbuffered, so that a failed write (a full disk, a size limit) is seen
  // here and the old file is kept, not replaced by part of the new one.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  file.setPermissions(OWNER_ONLY);
  if (file.write(text) != text.size()) {
    file.cancelWriting();
    file.commit();
    return false;
  }
  return file.commit();  // until here the old file stays as it was
}

std::optional<QByteArray> SectionName(const QByteArray& line) {
  QByteArray text = line.trimmed();
  if (!text.startsWith('[')) return std::nullopt;
  int close = text.indexOf(']');
  return text.mid(1, close < 0 ? -1 : close - 1).trimmed();
}

struct Entry {
  QByteArray key;
  QByteArray value;
};

std::optional<Entry> EntryOf(const QByteArray& line) {
  QByteArray text = line.trimmed();
  if (text.startsWith(';') || text.startsWith('[')) return std::nullopt;
  int equals = text.indexOf('=');
  if (equals < 0) return std::nullopt;
  return Entry{text.left(equals).trimmed(), text.mid(equals + 1).trimmed()};
}

bool SameName(const QByteArray& a, const char* b) { return qstricmp(a.constData(), b) == 0; }

Section FindSection(const Profile& profile, const char* name) {
  Section section;
  int count = static_cast<int>(profile.lines.size());
  for (int i = 0; i < count; ++i) {
    std::optional<QByteArray> header = SectionName(profile.lines[i]);
    if (!header) continue;
    if (section.header >= 0) {
      section.end = i;
      return section;
    }
    if (SameName(*header, name)) section.header = i;
  }
  if (section.header >= 0) section.end = count;
  return section;
}

int FindKey(const Profile& profile, Section section, const char* key) {
  for (int i = section.header + 1; i < section.end; ++i) {
    std::optional<Entry> entry = EntryOf(profile.lines[i]);
    if (entry && SameName(entry->key, key)) return i;
  }
  return -1;
}

// Names one after another, each ended by a NUL, the list by one more.
DWORD CopyList(const std::vector<QByteArray>& names, char* buffer, DWORD size) {
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  DWORD used = 0;
  for (const QByteArray& name : names) {
    if (used + static_cast<DWORD>(name.size()) + 1 > size - 1) {
      buffer[size - 2] = buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + used, name.constData(), static_cast<size_t>(name.size()) + 1);
    used += static_cast<DWORD>(name.size()) + 1;
  }
  buffer[used] = '\0';
  return used;
}

std::optional<QByteArray> ReadValue(const char* section, const char* key, const char* fileName) {
  Profile profile;
  if (!Load(PathOf(fileName), &profile)) return std::nullopt;
  Section found = FindSection(profile, section);
  if (found.header < 0) return std::nullopt;
  int line = FindKey(profile, found, key);
  if (line < 0) return std::nullopt;
  return EntryOf(profile.lines[line])->value;
}

DWORD ListNames(const char* section, char* buffer, DWORD size, const char* fileName) {
  Profile profile;
  std::vector<QByteArray> names;
  if (Load(PathOf(fileName), &profile)) {
    if (!section) {
      for (const QByteArray& line : profile.lines)
        if (std::optional<QByteArray> name = SectionName(line)) names.push_back(*name);
    } else if (Section found = FindSection(profile, section); found.header >= 0) {
      for (int i = found.header + 1; i < found.end; ++i)
        if (std::optional<Entry> entry = EntryOf(profile.lines[i])) names.push_back(entry->key);
    }
  }
  return CopyList(names, buffer, size);
}

void Change(Profile* profile, const char* section, const char* key, const char* value) {
  auto& lines = profile->lines;
  Section found = FindSection(*profile, section);
  if (!key) {  // the whole section goes
    if (found.header >= 0) lines.erase(lines.begin() + found.header, lines.begin() + found.end);
    return;
  }
  int line = found.header >= 0 ? FindKey(*profile, found, key) : -1;
  if (!value) {  // the key goes
    if (line >= 0) lines.erase(lines.begin() + line);
    return;
  }
  if (line >= 0) {
    lines[line] = EntryOf(lines[line])->key + '=' + value;  // the key as the file spells it
    return;
  }
  QByteArray entry = QByteArray(key) + '=' + value;
  if (found.header >= 0) {
    int at = found.end;  // after the section's last entry, before its trailing blank lines
    while (at > found.header + 1 && lines[at - 1].trimmed().isEmpty()) --at;
    lines.insert(lines.begin() + at, entry);
    return;
  }
  if (!lines.empty() && !lines.back().trimmed().isEmpty()) lines.emplace_back();
  lines.push_back('[' + QByteArray(section) + ']');
  lines.push_back(entry);
}

}  // namespace

std::string WindowsDirectory() {
  QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
  QString base = configHome.startsWith('/') ? QString::fromLocal8Bit(configHome)
                                            : QDir::homePath() + QStringLiteral("/.config");
  QString directory = base + QStringLiteral("/tarn");
  if (!QDir(directory).exists() && QDir().mkpath(directory))
    QFile::setPermissions(directory, OWNER_ONLY | QFileDevice::ExeOwner);
  return directory.toStdString();
}

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName) {
  if (!buffer || size == 0) return 0;
  if (!section || !key) return ListNames(section, buffer, size, fileName);
  std::optional<QByteArray> value = ReadValue(section, key, fileName);
  QByteArray text = value ? *value : QByteArray(defaultValue ? defaultValue : "");
  return static_cast<DWORD>(
      detail::CopyOut(text, buffer, static_cast<int>(std::min<DWORD>(size, 0x7FFFFFFF))));
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  std::optional<QByteArray> value =
      section && key ? ReadValue(section, key, fileName) : std::nullopt;
  if (!value) return static_cast<UINT>(defaultValue);
  const char* begin = value->constData();
  const char* end = begin + value->size();
  bool negative = begin < end && *begin == '-';
  if (begin < end && (*begin == '-' || *begin == '+')) ++begin;
  std::uint64_t number = 0;
  auto [stop, error] = std::from_chars(begin, end, number);
  if (stop == begin) return static_cast<UINT>(defaultValue);
  if (error != std::errc()) number = 0xFFFFFFFFu;
  auto result = static_cast<UINT>(number);
  return negative ? 0u - result : result;
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* fileName) {
  if (!section || !fileName) return FALSE_;
  QString path = PathOf(fileName);
  Profile profile;
  if (!Load(path, &profile)) return FALSE_;  // rewriting would lose what it holds
  Change(&profile, section, key, value);
  return Save(path, profile) ? TRUE_ : FALSE_;
}

}  // namespace win
