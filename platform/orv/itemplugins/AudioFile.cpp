/*
 * Recognises audio containers, reads the cover picture out of a file and writes a new one into it,
 * using TagLib on a descriptor the caller has already opened. DetectContainer settles on a
 * Container from the path's extension and the file's contents; ReadChosenPicture and EmbedPicture
 * take that value and parse the file again for themselves. Nothing is kept between calls except
 * the descriptor's file offset, which OpenStream rewinds. The TagLib file objects only borrow
 * their stream, so in each function the stream is declared first and destroyed last.
 */
#include "AudioFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>

#include "OrvUnicode.h"
#include "OrvWinError.h"

namespace orv::itemplugins {

namespace {

// A TagLib stream over a duplicate of `fd` (the stream owns and closes the duplicate), read from
// the start. Null when the descriptor cannot be duplicated or opened.
std::unique_ptr<TagLib::FileStream> OpenStream(int fd, bool readOnly) {
  // A duplicated descriptor shares its offset with the original, so this also moves the caller's
  // offset, and two threads must not use the same descriptor here at once. A descriptor that
  // cannot seek, such as a pipe, is turned down at this point.
  if (lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto stream = std::make_unique<TagLib::FileStream>(copy, readOnly);
  if (!stream->isOpen()) {
    // A stream that failed to open never took over the duplicate, so it has to be closed by hand.
    close(copy);
    return nullptr;
  }
  // TagLib falls back to read-only when it cannot open for writing. Refusing that here reports the
  // problem before any tag is edited; the stream's destructor closes the duplicate.
  if (!readOnly && stream->readOnly()) return nullptr;
  return stream;
}

// MPEG audio needs a real frame: TagLib accepts any file as MPEG otherwise.
bool MpegUsable(TagLib::IOStream* stream, std::unique_ptr<TagLib::MPEG::File>& file) {
  // The caller must go by the result and not by the pointer: file is already set when the later
  // checks fail. The false argument skips reading the audio properties, which nothing here uses.
  if (!TagLib::MPEG::File::isSupported(stream)) return false;
  file = std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(), false);
  return file->isValid() && file->firstFrameOffset() >= 0;
}

// Asks for the container's signature before parsing, so a foreign file is rejected cheaply. Null
// means not this container or damaged; the result must not outlive the stream.
template <class F>
std::unique_ptr<F> OpenChecked(TagLib::IOStream* stream) {
  if (!F::isSupported(stream)) return nullptr;
  auto file = std::make_unique<F>(stream, false);
  if (!file->isValid()) return nullptr;
  return file;
}

// Separate from OpenChecked because this constructor takes the ID3v2 frame factory ahead of the
// flag for audio properties.
std::unique_ptr<TagLib::FLAC::File> OpenFlac(TagLib::IOStream* stream) {
  if (!TagLib::FLAC::File::isSupported(stream)) return nullptr;
  auto file = std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file->isValid()) return nullptr;
  return file;
}

std::string Latin1(const TagLib::String& s) { return s.to8Bit(false); }

// Goes through UTF-8 so that TagLib decodes the text itself and does not depend on the width of
// wchar_t.
TagLib::String FromWide(const std::wstring& s) { return TagLib::String(WideToUtf8(s), TagLib::String::UTF8); }

// Collects the pictures of a file in order and keeps the one a reader gets.
class Chooser {
 public:
  // The first front cover wins; without one, the first picture of any type does. Offered back,
  // front, front, it keeps the back cover, replaces it with the first front cover and ignores the
  // second. Empty pictures are skipped, so they never block a later one.
  void Offer(const std::string& mimeType, uint8_t type, const TagLib::ByteVector& data) {
    if (data.isEmpty()) return;
    const bool front = type == kFrontCover;
    if (found_ && (frontFound_ || !front)) return;
    found_ = true;
    frontFound_ = front;
    mimeType_ = mimeType;
    type_ = type;
    data_ = data;
  }
  // Overwrites the whole result, so nothing of an earlier picture survives; with nothing offered,
  // found keeps its default.
  void Into(ChosenPicture& out) const {
    out = ChosenPicture{};
    if (!found_) return;
    out.found = true;
    out.mimeType = mimeType_;
    out.pictureType = type_;
    out.data.assign(data_.data(), data_.data() + data_.size());
  }

 private:
  bool found_ = false;
  bool frontFound_ = false;
  std::string mimeType_;
  uint8_t type_ = 0;
  TagLib::ByteVector data_;
};

void OfferId3v2(TagLib::ID3v2::Tag* tag, Chooser& chooser) {
  if (!tag) return;
  // v2.2 PIC frames are read as APIC frames by TagLib.
  for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
    // A frame filed under APIC need not have been decoded as a picture; the cast yields null for
    // those and they are passed over.
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (picture) chooser.Offer(Latin1(picture->mimeType()), (uint8_t)picture->type(), picture->picture());
  }
}

const char* Mp4Mime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    // An unrecognised format gives an empty type, and the picture is still offered.
    default: return "";
  }
}

// ContainerName supplies the article too, which gives for example "The file is not an MP4 file (or
// it is damaged)."
HRESULT NotParsed(Container container, std::wstring& reason) {
  reason = std::wstring(L"The file is not ") + ContainerName(container) + L" file (or it is damaged).";
  return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
}

}  // namespace

const wchar_t* ContainerName(Container c) {
  switch (c) {
    case Container::Mpeg: return L"an MPEG audio";
    case Container::Mp4: return L"an MP4";
    case Container::Asf: return L"an ASF";
    case Container::Wav: return L"a WAV";
    case Container::Flac: return L"a FLAC";
    case Container::None: break;
  }
  return L"an audio";
}

// Unknown and RawAac both end as None, so a caller that treats them differently must look at the
// class first, as DetectContainer does.
Container ContainerOf(ExtensionClass cls) {
  switch (cls) {
    case ExtensionClass::Mpeg: return Container::Mpeg;
    case ExtensionClass::Mp4: return Container::Mp4;
    case ExtensionClass::Asf: return Container::Asf;
    case ExtensionClass::Wav: return Container::Wav;
    case ExtensionClass::Flac: return Container::Flac;
    case ExtensionClass::Unknown:
    case ExtensionClass::RawAac: break;
  }
  return Container::None;
}

std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: in "/music/A.B/song" the name starts at 11
  // and the dot is at 8, so there is no extension. A name such as ".mp3" does count as having one.
  if (dot == std::string::npos || dot < start) return std::string();
  std::string ext = path.substr(dot + 1);
  // Only ASCII letters are folded, so the result does not depend on the locale and other UTF-8
  // bytes stay as they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return ext;
}

ExtensionClass ClassifyExtension(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (ext == "aac") return ExtensionClass::RawAac;
  if (ext == "mp3" || ext == "mp2") return ExtensionClass::Mpeg;
  if (ext == "m4a" || ext == "m4b" || ext == "m4p" || ext == "m4v" || ext == "mp4" || ext == "3gp" || ext == "3g2")
    return ExtensionClass::Mp4;
  if (ext == "wma" || ext == "wmv" || ext == "asf") return ExtensionClass::Asf;
  if (ext == "wav") return ExtensionClass::Wav;
  if (ext == "flac") return ExtensionClass::Flac;
  return ExtensionClass::Unknown;
}

// Opens a new stream for every probe, so each one starts at the beginning whatever the previous
// one read.
bool ParsesAs(int fd, Container container) {
  auto stream = OpenStream(fd, true);
  if (!stream) return false;
  switch (container) {
    case Container::Mpeg: {
      std::unique_ptr<TagLib::MPEG::File> file;
      return MpegUsable(stream.get(), file);
    }
    case Container::Mp4: return OpenChecked<TagLib::MP4::File>(stream.get()) != nullptr;
    case Container::Asf: return OpenChecked<TagLib::ASF::File>(stream.get()) != nullptr;
    case Container::Wav: return OpenChecked<TagLib::RIFF::WAV::File>(stream.get()) != nullptr;
    case Container::Flac: return OpenFlac(stream.get()) != nullptr;
    case Container::None: break;
  }
  return false;
}

Container DetectContainer(int fd, const std::string& path) {
  const ExtensionClass cls = ClassifyExtension(path);
  if (cls == ExtensionClass::RawAac) return Container::None;
  // A known extension is binding: a "song.wav" that really holds MP4 data gives None, not Mp4.
  // Only files with an unknown extension are probed for every container.
  if (cls != ExtensionClass::Unknown) {
    const Container c = ContainerOf(cls);
    return ParsesAs(fd, c) ? c : Container::None;
  }
  // The containers with a signature first; MPEG, found by frame syncs, last.
  for (Container c : {Container::Flac, Container::Mp4, Container::Asf, Container::Wav, Container::Mpeg})
    if (ParsesAs(fd, c)) return c;
  return Container::None;
}

// False means the file could not be opened or parsed as this container. A file that parses but has
// no picture returns true with nothing found, so callers must check both.
bool ReadChosenPicture(int fd, Container container, ChosenPicture& out) {
  out = ChosenPicture{};
  auto stream = OpenStream(fd, true);
  if (!stream) return false;
  Chooser chooser;
  switch (container) {
    case Container::Mpeg: {
      std::unique_ptr<TagLib::MPEG::File> file;
      if (!MpegUsable(stream.get(), file)) return false;
      if (file->hasID3v2Tag()) OfferId3v2(file->ID3v2Tag(false), chooser);
      break;
    }
    case Container::Wav: {
      auto file = OpenChecked<TagLib::RIFF::WAV::File>(stream.get());
      if (!file) return false;
      if (file->hasID3v2Tag()) OfferId3v2(file->ID3v2Tag(), chooser);
      break;
    }
    case Container::Flac: {
      auto file = OpenFlac(stream.get());
      if (!file) return false;
      // Native FLAC pictures are offered before those of an ID3v2 tag, so they win a tie; a front
      // cover in the tag still beats a native picture of another type.
      for (TagLib::FLAC::Picture* picture : file->pictureList())
        chooser.Offer(Latin1(picture->mimeType()), (uint8_t)picture->type(), picture->data());
      if (file->hasID3v2Tag()) OfferId3v2(file->ID3v2Tag(false), chooser);
      break;
    }
    case Container::Mp4: {
      auto file = OpenChecked<TagLib::MP4::File>(stream.get());
      if (!file) return false;
      TagLib::MP4::Tag* tag = file->tag();
      // covr entries carry no picture type: the first one is the cover.
      if (tag && tag->contains("covr"))
        for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList())
          chooser.Offer(Mp4Mime(art.format()), kFrontCover, art.data());
      break;
    }
    case Container::Asf: {
      auto file = OpenChecked<TagLib::ASF::File>(stream.get());
      if (!file) return false;
      TagLib::ASF::Tag* tag = file->tag();
      if (tag) {
        for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
          // Only a byte attribute can hold an encoded picture; text or numbers under the same name
          // are skipped.
          if (attribute.type() != TagLib::ASF::Attribute::BytesType) continue;
          const TagLib::ASF::Picture picture = attribute.toPicture();
          if (picture.isValid())
            chooser.Offer(Latin1(picture.mimeType()), (uint8_t)picture.type(), picture.picture());
        }
      }
      break;
    }
    case Container::None: return false;
  }
  // The parsed file is gone by now, but the chooser's byte vector keeps its own hold on the data.
  chooser.Into(out);
  return true;
}

// Edits the file in place through fd, with no undo here if saving fails. Every failure sets
// reason; success leaves it untouched. WAV and FLAC are refused although ReadChosenPicture can
// read them.
HRESULT EmbedPicture(int fd, Container container, const PictureToEmbed& picture, std::wstring& reason) {
  auto stream = OpenStream(fd, false);
  if (!stream) {
    reason = L"The copy of the file could not be opened for writing.";
    return E_FAIL;
  }
  const TagLib::ByteVector bytes((const char*)picture.data, (unsigned int)picture.size);
  const char* mime = MimeTypeOf(picture.format);
  bool saved = false;
  switch (container) {
    case Container::Mpeg: {
      std::unique_ptr<TagLib::MPEG::File> file;
      if (!MpegUsable(stream.get(), file)) return NotParsed(container, reason);
      // An existing v2.4 tag stays v2.4; a new tag, a v2.3 one and a v2.2 one (which TagLib
      // cannot write) are written as v2.3, which every player reads.
      TagLib::ID3v2::Version version = TagLib::ID3v2::v3;
      // Asks about the tag in the file itself, since a tag object in memory does not prove that
      // the file has one.
      if (file->hasID3v2Tag()) {
        const TagLib::ID3v2::Header* header = file->ID3v2Tag(false)->header();
        if (header && header->majorVersion() >= 4) version = TagLib::ID3v2::v4;
      }
      TagLib::ID3v2::Tag* tag = file->ID3v2Tag(true);
      const TagLib::ID3v2::FrameList frames = tag->frameList("APIC");  // a copy: removal edits the tag's
      for (TagLib::ID3v2::Frame* frame : frames) {
        auto* old = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        // Only front covers go; back covers and other pictures stay. Removal also deletes the
        // frame, so its pointer in the copied list is dead afterwards.
        if (old && old->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) tag->removeFrame(old, true);
      }
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
      frame->setTextEncoding(picture.encoding == 1 ? TagLib::String::UTF16 : TagLib::String::Latin1);
      frame->setMimeType(mime);
      frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      frame->setDescription(FromWide(picture.description));
      frame->setPicture(bytes);
      // The tag takes ownership of the frame, so it must not be deleted here. Being the only front
      // cover left, it is the one ReadChosenPicture picks even when other pictures come before it.
      tag->addFrame(frame);
      // Writes the ID3v2 tag alone: other tags in the file are neither stripped nor filled with
      // copied values.
      saved = file->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
      break;
    }
    case Container::Mp4: {
      TagLib::MP4::CoverArt::Format format;
      // Settled before parsing, so an unsuitable picture format is reported even when the file is
      // damaged as well.
      switch (picture.format) {
        case PictureFormat::Jpeg: format = TagLib::MP4::CoverArt::JPEG; break;
        case PictureFormat::Png: format = TagLib::MP4::CoverArt::PNG; break;
        case PictureFormat::Gif: format = TagLib::MP4::CoverArt::GIF; break;
        case PictureFormat::Bmp: format = TagLib::MP4::CoverArt::BMP; break;
        default:
          reason = L"An MP4 file holds only JPEG, PNG, GIF or BMP cover art.";
          return E_INVALIDARG;
      }
      auto file = OpenChecked<TagLib::MP4::File>(stream.get());
      if (!file) return NotParsed(container, reason);
      TagLib::MP4::Tag* tag = file->tag();
      if (!tag) return NotParsed(container, reason);
      TagLib::MP4::CoverArtList covers;
      if (tag->contains("covr")) covers = tag->item("covr").toCoverArtList();
      const TagLib::MP4::CoverArt cover(format, bytes);
      // Readers take the first entry as the cover, so only that one is replaced: covers A, B
      // become new, B.
      if (covers.isEmpty())
        covers.append(cover);
      else
        covers[0] = cover;
      tag->setItem("covr", TagLib::MP4::Item(covers));
      saved = file->save();
      break;
    }
    case Container::Asf: {
      auto file = OpenChecked<TagLib::ASF::File>(stream.get());
      if (!file) return NotParsed(container, reason);
      TagLib::ASF::Tag* tag = file->tag();
      if (!tag) return NotParsed(container, reason);
      TagLib::ASF::Picture cover;
      cover.setMimeType(mime);
      cover.setType(TagLib::ASF::Picture::FrontCover);
      cover.setDescription(FromWide(picture.description));
      cover.setPicture(bytes);
      TagLib::ASF::AttributeList attributes;
      // The new cover goes in first, followed by every old attribute that is not a front cover.
      attributes.append(TagLib::ASF::Attribute(cover));
      for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
        const bool oldFront = attribute.type() == TagLib::ASF::Attribute::BytesType &&
                              attribute.toPicture().isValid() &&
                              attribute.toPicture().type() == TagLib::ASF::Picture::FrontCover;
        // Attributes that cannot be decoded as pictures are kept, so data this code does not
        // understand survives the edit.
        if (!oldFront) attributes.append(attribute);
      }
      tag->setAttribute("WM/Picture", attributes);
      saved = file->save();
      break;
    }
    case Container::Wav:
    case Container::Flac:
    case Container::None:
      reason = L"Pictures are written into MP3, MP4 and ASF files only.";
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  if (!saved) {
    reason = L"The picture could not be saved into the file.";
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace orv::itemplugins
