// The watermark editor: one markup of a profile (its name, text with dynamic
// variables, font, size, underline, colour, alignment, rotation, opacity,
// scale, position and pages) with a live preview. The manager runs it to add
// a markup to a profile or to edit the selected one; only OK changes the
// profile's object, and nothing is written to disk here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controls/ColorButton.h"
#include "controls/NumericEdits.h"
#include "controls/TooltipLists.h"
#include "controls/WideComboBox.h"
#include "mfc/afxwin.h"
#include "watermark/WatermarkPreview.h"
#include "watermark/WatermarkSettingValues.h"

class CQSWatermarkMarkupParse;
class CWatermarkManageDlg;

inline constexpr UINT kWatermarkSettingTemplate = 102;

// The editor's controls.
inline constexpr int kMarkupNameBox = 1073;
inline constexpr int kMarkupTextBox = 1037;
inline constexpr int kDynamicTextList = 1069;
inline constexpr int kFontList = 1048;
inline constexpr int kFontSizeBox = 1049;
inline constexpr int kUnderlineButton = 1042;
inline constexpr int kColorButton = 1043;
inline constexpr int kAlignLeftButton = 1044;
inline constexpr int kAlignCenterButton = 1045;
inline constexpr int kAlignRightButton = 1046;
inline constexpr int kRotationMinus45 = 1023;
inline constexpr int kRotationNone = 1024;
inline constexpr int kRotation45 = 1025;
inline constexpr int kRotationCustom = 1026;
inline constexpr int kRotationBox = 1027;
inline constexpr int kRotationSpin = 1028;
inline constexpr int kOpacitySlider = 1029;
inline constexpr int kOpacityBox = 1030;
inline constexpr int kOpacitySpin = 1031;
inline constexpr int kScaleCheck = 1032;
inline constexpr int kScaleBox = 1033;
inline constexpr int kScaleSpin = 1034;
inline constexpr int kVerticalBox = 1019;
inline constexpr int kVerticalSpin = 1021;
inline constexpr int kVerticalUnitList = 1017;
inline constexpr int kVerticalAnchorList = 1015;
inline constexpr int kHorizontalBox = 1020;
inline constexpr int kHorizontalSpin = 1022;
inline constexpr int kHorizontalUnitList = 1018;
inline constexpr int kHorizontalAnchorList = 1016;
inline constexpr int kAllPagesRadio = 1053;
inline constexpr int kPageListRadio = 1074;
inline constexpr int kPageFromToRadio = 1054;
inline constexpr int kPageListBox = 1075;
inline constexpr int kPageFromBox = 1055;
inline constexpr int kPageFromSpin = 1056;
inline constexpr int kPageToBox = 1058;
inline constexpr int kPageToSpin = 1059;
inline constexpr int kSubsetList = 1060;
inline constexpr int kEditorPreviewControl = 1077;

// Where the colour dialog's custom colours are kept, below the host's
// settings key.
inline constexpr const WCHAR* kCustomColorsKey = u"\\GlobalData";
inline constexpr const WCHAR* kCustomColorsValue = u"ColorPanelCusSave";

class CWatermarkSettingDlg : public CDialog {
 public:
  explicit CWatermarkSettingDlg(CWnd* parent = nullptr);
  ~CWatermarkSettingDlg() override;

  // The profile's object; in edit mode its selected markup is edited,
  // otherwise a markup is added to it.
  void SetMarkup(CQSWatermarkMarkupParse* markups, bool editMode);
  // The manager whose tree holds the markups' names (for the duplicate check).
  void SetOwner(const CWatermarkManageDlg* owner) { m_owner = owner; }
  // Replaces the template's caption when not empty.
  void SetCaption(const std::u16string& caption) { m_caption = caption; }

  const WatermarkSettingValues& Values() const { return m_values; }

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnOK() override;

  void OnNameKillFocus();
  void OnTextChange();
  void OnDynamicTextChosen();
  void OnFontChosen();
  void OnSizeChosen();
  void OnSizeEditChange();
  void OnSizeSetFocus();
  void OnSizeKillFocus();
  void OnUnderline();
  void OnColor();
  void OnAlignLeft();
  void OnAlignCenter();
  void OnAlignRight();
  void OnRotationMinus45();
  void OnRotationNone();
  void OnRotation45();
  void OnRotationChange();
  void OnRotationKillFocus();
  void OnRotationSpin(NMHDR* header, LRESULT* result);
  void OnOpacityChange();
  void OnOpacityKillFocus();
  void OnOpacitySpin(NMHDR* header, LRESULT* result);
  void OnScaleCheck();
  void OnScaleChange();
  void OnScaleKillFocus();
  void OnScaleSpin(NMHDR* header, LRESULT* result);
  void OnVerticalChange();
  void OnHorizontalChange();
  void OnVerticalKillFocus();
  void OnHorizontalKillFocus();
  void OnVerticalSpin(NMHDR* header, LRESULT* result);
  void OnHorizontalSpin(NMHDR* header, LRESULT* result);
  void OnVerticalUnit();
  void OnHorizontalUnit();
  void OnVerticalAnchor();
  void OnHorizontalAnchor();
  void OnAllPages();
  void OnPageFromTo();
  void OnPageList();
  void OnPagesKillFocus();
  void OnFromUpdate();
  void OnToUpdate();
  void OnFromKillFocus();
  void OnToKillFocus();
  void OnFromSpin(NMHDR* header, LRESULT* result);
  void OnToSpin(NMHDR* header, LRESULT* result);
  void OnSubset();
  LRESULT OnHScroll(WPARAM wParam, LPARAM lParam);
  LRESULT OnDrawItem(WPARAM wParam, LPARAM lParam);
  LRESULT OnVScroll(WPARAM wParam, LPARAM lParam);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  void FillLists();
  void FillFonts();
  void LoadFromMarkup();
  void ShowValues();
  void StoreToMarkup(CQSWatermarkMarkupParse* markups) const;
  void RefreshPreview();
  bool ReadCustomColors(std::array<COLORREF, 16>* colors) const;
  void SaveCustomColors(const std::array<COLORREF, 16>& colors) const;
  // Where the custom colours live: the root key and the path below it.
  bool CustomColorsKey(HKEY* root, std::u16string* path) const;

  void ShowPageRange();
  void ScaleOff();
  void SetAlign(int32_t align);
  void ShowRotation();
  void CheckRotationButton();
  void ShowOpacity();
  void ShowScale();
  void ShowSizeText();
  void DistanceChange(int box, float* value);
  void DistanceKillFocus(int box, float value);
  void DistanceSpin(int box, float* value, const NMHDR* header);
  void UnitChosen(int list, int other);
  void PageNumberUpdate(int box, int32_t* value);
  void PageNumberKillFocus(int box, int32_t* value);
  void PageNumberSpin(int box, int32_t* value, const NMHDR* header);
  void DrawBitmapButton(const DRAWITEMSTRUCT& item, HBITMAP bitmap);
  void FocusRectangle(const DRAWITEMSTRUCT& item);
  std::u16string BoxText(int id) const;
  void SetBoxText(int id, const std::u16string& text);
  int32_t Information(UINT id, bool hostCaption);
  void ReleasePreview();

  CQSWatermarkMarkupParse* m_markups = nullptr;
  bool m_editMode = false;
  const CWatermarkManageDlg* m_owner = nullptr;
  std::u16string m_caption;
  WatermarkSettingValues m_values;
  bool m_textWasEmpty = true;

  CAutoAdjustWideComboBox m_dynamicText;
  CTTComboBox m_font;
  CFontSizeComboBox m_size;
  CColorButton m_color;
  CIntegerEdit m_rotation;
  CUIntegerEdit m_opacity;
  CUIntegerEdit m_scale;
  CFloatEdit m_vertical;
  CFloatEdit m_horizontal;
  CPageNoInputEdit m_pages;

  // Off and on states of underline, left, center and right.
  std::array<HBITMAP, 8> m_bitmaps{};
  std::unique_ptr<CMemPreview> m_preview;
  std::unique_ptr<CQSWatermarkMarkupParse> m_previewMarkup;
};
