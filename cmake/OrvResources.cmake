# orv_add_resources(<target> ...): embeds a module's resource files (defined with the resource stand-in).
function(orv_add_resources target)
endfunction()
