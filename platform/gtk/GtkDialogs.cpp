// Standard dialogs of the gtk backend: message boxes and file choosers, each run
// modally in a nested loop (gtk_dialog_run) over the owner window.
#include "platform/AsciiCase.h"
#include "platform/gtk/GtkBackend.h"

namespace platform::gtk {

namespace {

constexpr char16_t kDefaultCaption[] = u"Quillora";

std::string Caption(const std::u16string& caption) { return ToUtf8(caption.empty() ? kDefaultCaption : caption); }

// GTK's file patterns are case-sensitive; a book named BOOK.LXB must still match
// "*.lxb", so every ASCII letter becomes a bracket of both cases.
std::string CaseInsensitivePattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    if (AsciiLower(c) != AsciiUpper(c)) {
      out += '[';
      out += AsciiLower(c);
      out += AsciiUpper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void AddFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, ToUtf8(filter.name).c_str());
    gchar** patterns = g_strsplit(filter.pattern.c_str(), ";", -1);
    for (gchar** p = patterns; *p; ++p) {
      gchar* trimmed = g_strstrip(*p);
      if (*trimmed) gtk_file_filter_add_pattern(f, CaseInsensitivePattern(trimmed).c_str());
    }
    g_strfreev(patterns);
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkBackend& backend) : backend_(backend) {}

  void MessageBox(WindowId owner, const std::u16string& text, const std::u16string& caption) override {
    RunMessage(owner, GTK_MESSAGE_INFO, text, caption, false);
  }
  void WarningBox(WindowId owner, const std::u16string& text, const std::u16string& caption) override {
    RunMessage(owner, GTK_MESSAGE_WARNING, text, caption, false);
  }
  bool YesNo(WindowId owner, const std::u16string& text, const std::u16string& caption) override {
    return RunMessage(owner, GTK_MESSAGE_QUESTION, text, caption, true) == GTK_RESPONSE_YES;
  }

  // A list of radio buttons under the question, 确定 and 取消.
  std::optional<std::size_t> Choose(WindowId owner, const std::u16string& text, const std::u16string& caption,
                                    const std::vector<std::u16string>& choices, std::size_t preselected) override {
    if (choices.empty()) return std::nullopt;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(Caption(caption).c_str(), backend_.NativeWindow(owner),
                                                    static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL), "取消",
                                                    GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 6);
    GtkWidget* label = gtk_label_new(ToUtf8(text).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    std::vector<GtkWidget*> buttons;
    GSList* group = nullptr;
    for (const auto& choice : choices) {
      GtkWidget* button = gtk_radio_button_new_with_label(group, ToUtf8(choice).c_str());
      group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(button));
      gtk_box_pack_start(GTK_BOX(area), button, FALSE, FALSE, 0);
      buttons.push_back(button);
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(buttons[preselected < buttons.size() ? preselected : 0]), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
    std::optional<std::size_t> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
      for (std::size_t i = 0; i < buttons.size(); ++i)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(buttons[i]))) chosen = i;
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  std::optional<std::string> ChooseFolder(WindowId owner, const std::u16string& title,
                                          const std::string& startFolder) override {
    GtkWidget* dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择");
    if (!startFolder.empty() && g_file_test(startFolder.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startFolder.c_str());
    auto chosen = RunChooser(dialog);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

  std::vector<std::string> OpenFiles(WindowId owner, const std::u16string& title,
                                     const std::vector<FileFilter>& filters, bool multiple) override {
    GtkWidget* dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN, "打开");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    AddFilters(GTK_FILE_CHOOSER(dialog), filters);
    return RunChooser(dialog);
  }

  std::optional<std::string> SaveFile(WindowId owner, const std::u16string& title, const std::string& suggestedName,
                                      const std::vector<FileFilter>& filters) override {
    GtkWidget* dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_SAVE, "保存");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    // A suggestion with a folder opens the dialog in that folder.
    std::string name = suggestedName;
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), slash == 0 ? "/" : name.substr(0, slash).c_str());
      name = name.substr(slash + 1);
    }
    if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    AddFilters(GTK_FILE_CHOOSER(dialog), filters);
    auto chosen = RunChooser(dialog);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

 private:
  int RunMessage(WindowId owner, GtkMessageType type, const std::u16string& text, const std::u16string& caption,
                 bool question) {
    GtkWidget* dialog = gtk_message_dialog_new(backend_.NativeWindow(owner), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", ToUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Caption(caption).c_str());
    // Our own Chinese labels: the stock ones follow the process locale.
    if (question) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "是", GTK_RESPONSE_YES);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "否", GTK_RESPONSE_NO);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
  }

  GtkWidget* NewChooser(WindowId owner, const std::u16string& title, GtkFileChooserAction action,
                        const char* acceptLabel) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(Caption(title).c_str(), backend_.NativeWindow(owner), action, "取消",
                                    GTK_RESPONSE_CANCEL, acceptLabel, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    return dialog;
  }

  static std::vector<std::string> RunChooser(GtkWidget* dialog) {
    std::vector<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n; n = n->next) {
        chosen.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  GtkBackend& backend_;
};

}  // namespace

std::unique_ptr<Dialogs> CreateGtkDialogs(GtkBackend& backend) { return std::make_unique<GtkDialogs>(backend); }

}  // namespace platform::gtk
